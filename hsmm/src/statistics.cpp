/*
 * Builds zeroed sufficient-statistics records shaped after model parameters, checks records
 * against a model, and adds records into a whole record. The whole model is built by from_model,
 * from_stream and from_gaussian, and validate_for checks it in the same nesting. Each level checks
 * its mixtures before it allocates. Merging adds whole or sparse sources, optionally split into
 * disjoint parts so threads can merge side by side. TouchedRecords::gather locates or creates the
 * records one utterance touches and saves copies of them, and on any failure restore puts the
 * target back as it was.
 */
#include "hsmm/src/statistics.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace talvo::hsmm {
namespace {

// Errors returned by the functions below.
constexpr ModelError kAllocationFailed{"statistics allocation failed"};
constexpr ModelError kDimensionsDiffer{"Gaussian statistics dimensions differ from the model"};
constexpr ModelError kInvalidValues{"Gaussian statistics contain invalid values"};
constexpr ModelError kCountsDiffer{"statistics stream or duration counts differ from the model"};
constexpr ModelError kEmissionCountsDiffer{"statistics emission counts differ from the model"};
constexpr ModelError kInvalidDuration{"duration statistics must be finite and nonnegative"};

// Negative zero counts as zero: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

// True for an empty list. First-order sums may be negative, so only finiteness is required of
// them.
bool all_finite(const std::vector<float>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// True for an empty list.
bool all_finite_nonnegative(const std::vector<float>& values) {
  for (float v : values) {
    if (!finite_nonnegative(v)) return false;
  }
  return true;
}

// Reports the first failing mixture in stream order. A stream with no emissions passes.
Result<void, ModelError> check_stream_mixtures(const StreamParameters& stream) {
  for (const GaussianMixtureParameters& mixture : stream.emissions) {
    if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  }
  return {};
}

// Adds `source` into `target` over the common length.
void add_into(std::vector<float>& target, const std::vector<float>& source) {
  // Elements of the longer list beyond the common length are left alone or ignored.
  const std::size_t n = std::min(target.size(), source.size());
  for (std::size_t i = 0; i < n; ++i) target[i] += source[i];
}

void add_duration(DurationSufficientStatistics& target, const DurationSufficientStatistics& source) {
  target.first_order += source.first_order;
  target.second_order += source.second_order;
  target.occupancy += source.occupancy;
}

// The posterior total is added along with every per-component sum.
void add_emission(GaussianSufficientStatistics& target, const GaussianSufficientStatistics& source) {
  target.total += source.total;
  add_into(target.first_order, source.first_order);
  add_into(target.second_order, source.second_order);
  add_into(target.occupancy, source.occupancy);
}

// Part p of P of n records: [p n / P, (p + 1) n / P).
struct Range {
  std::size_t first = 0;
  std::size_t last = 0;
};
// Consecutive parts share bounds, so the parts tile [0, n) without gaps or overlap. For example, n
// = 10 and parts = 3 give [0, 3), [3, 6) and [6, 10).
Range part_range(std::size_t n, std::size_t part, std::size_t parts) {
  return {n * part / parts, n * (part + 1) / parts};
}

}  // namespace

namespace statistics {

// Converts the two allocation exceptions std::vector can throw into a returned error.
Result<std::vector<float>, ModelError> zeros(std::size_t n) {
  try {
    return std::vector<float>(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(kAllocationFailed);
  } catch (const std::length_error&) {
    return fail(kAllocationFailed);
  }
}

}  // namespace statistics

Result<GaussianSufficientStatistics, ModelError> GaussianSufficientStatistics::from_gaussian(
    const GaussianMixtureParameters& mixture) {
  if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  const std::size_t components = mixture.weights.size();
  // Component-major K x D sums; for example, 2 components in 3 dimensions give 6 elements.
  const std::size_t elements = components * mixture.dimensions;
  auto first = statistics::zeros(elements);
  if (!first) return fail(first.error());
  auto second = statistics::zeros(elements);
  if (!second) return fail(second.error());
  auto occupancy = statistics::zeros(components);
  if (!occupancy) return fail(occupancy.error());
  GaussianSufficientStatistics record;
  record.first_order = std::move(*first);
  record.second_order = std::move(*second);
  record.occupancy = std::move(*occupancy);
  record.dimensions = mixture.dimensions;
  record.total = 0.0f;
  return record;
}

Result<void, ModelError> GaussianSufficientStatistics::validate_for(const GaussianMixtureParameters& mixture) const {
  if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  const std::size_t components = mixture.weights.size();
  const std::size_t elements = components * mixture.dimensions;
  // Shape is checked before values, so the value checks only ever scan correctly sized lists.
  if (dimensions != mixture.dimensions || first_order.size() != elements || second_order.size() != elements ||
      occupancy.size() != components) {
    return fail(kDimensionsDiffer);
  }
  // The state total, second-order sums and occupancies must be nonnegative; first-order sums need
  // only be finite.
  if (!finite_nonnegative(total) || !all_finite(first_order) || !all_finite_nonnegative(second_order) ||
      !all_finite_nonnegative(occupancy)) {
    return fail(kInvalidValues);
  }
  return {};
}

Result<StreamSufficientStatistics, ModelError> StreamSufficientStatistics::from_stream(
    const StreamParameters& stream) {
  // Check every mixture before allocating anything.
  if (auto checked = check_stream_mixtures(stream); !checked) return fail(checked.error());
  StreamSufficientStatistics record;
  try {
    // After this reserve, push_back never reallocates, and moving a record only moves vectors, so
    // the loop fails only through from_gaussian.
    record.emissions.reserve(stream.emissions.size());
  } catch (const std::exception&) {
    return fail(kAllocationFailed);
  }
  for (const GaussianMixtureParameters& mixture : stream.emissions) {
    auto emission = GaussianSufficientStatistics::from_gaussian(mixture);
    if (!emission) return fail(emission.error());
    record.emissions.push_back(std::move(*emission));
  }
  return record;
}

Result<ModelSufficientStatistics, ModelError> ModelSufficientStatistics::from_model(const ModelParameters& model) {
  // Every stream is checked before anything is allocated, so an invalid model fails without
  // building a partial record.
  for (const StreamParameters& stream : model.streams) {
    if (auto checked = check_stream_mixtures(stream); !checked) return fail(checked.error());
  }
  ModelSufficientStatistics record;
  try {
    record.streams.reserve(model.streams.size());
    // Duration records need no model data; each starts as three zero sums.
    record.durations.assign(model.durations.size(), DurationSufficientStatistics{});
  } catch (const std::exception&) {
    return fail(kAllocationFailed);
  }
  for (const StreamParameters& stream : model.streams) {
    auto built = StreamSufficientStatistics::from_stream(stream);
    if (!built) return fail(built.error());
    record.streams.push_back(std::move(*built));
  }
  return record;
}

Result<void, ModelError> ModelSufficientStatistics::validate_for(const ModelParameters& model) const {
  // List counts are compared first so that the indexed loops below stay in range.
  if (streams.size() != model.streams.size() || durations.size() != model.durations.size()) {
    return fail(kCountsDiffer);
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::vector<GaussianMixtureParameters>& mixtures = model.streams[s].emissions;
    if (streams[s].emissions.size() != mixtures.size()) return fail(kEmissionCountsDiffer);
    for (std::size_t e = 0; e < mixtures.size(); ++e) {
      // The first failure is reported in stream order, then state order; duration records are
      // checked only after all emissions pass.
      if (auto checked = streams[s].emissions[e].validate_for(mixtures[e]); !checked) return fail(checked.error());
    }
  }
  for (const DurationSufficientStatistics& duration : durations) {
    if (auto checked = duration.validate(); !checked) return checked;
  }
  return {};
}

Result<void, ModelError> DurationSufficientStatistics::validate() const {
  if (!finite_nonnegative(first_order) || !finite_nonnegative(second_order) || !finite_nonnegative(occupancy)) {
    return fail(kInvalidDuration);
  }
  return {};
}

// A single part covering every record.
void ModelSufficientStatistics::merge(const ModelSufficientStatistics& source) { merge_part(source, 0, 1); }

void ModelSufficientStatistics::merge_part(const ModelSufficientStatistics& source, std::size_t part,
                                           std::size_t parts) {
  // Only part 0 adds durations, so parallel parts never write the same duration record.
  if (part == 0) {
    const std::size_t duration_count = std::min(durations.size(), source.durations.size());
    for (std::size_t i = 0; i < duration_count; ++i) add_duration(durations[i], source.durations[i]);
  }
  const std::size_t stream_count = std::min(streams.size(), source.streams.size());
  for (std::size_t s = 0; s < stream_count; ++s) {
    std::vector<GaussianSufficientStatistics>& target = streams[s].emissions;
    const std::vector<GaussianSufficientStatistics>& from = source.streams[s].emissions;
    // Emission states are split over the count both records share.
    const Range range = part_range(std::min(target.size(), from.size()), part, parts);
    for (std::size_t e = range.first; e < range.last; ++e) add_emission(target[e], from[e]);
  }
}

void ModelSufficientStatistics::merge(const SparseSufficientStatistics& source) { merge_part(source, 0, 1); }

void ModelSufficientStatistics::merge_part(const SparseSufficientStatistics& source, std::size_t part,
                                           std::size_t parts) {
  if (part == 0) {
    for (const auto& [state, sums] : source.durations) {
      // States at or beyond this record's duration count are dropped.
      if (state < durations.size()) add_duration(durations[state], sums);
    }
  }
  const std::size_t stream_count = std::min(streams.size(), source.streams.size());
  for (std::size_t s = 0; s < stream_count; ++s) {
    std::vector<GaussianSufficientStatistics>& target = streams[s].emissions;
    // The range is taken over the target's count, so the last part ends at target.size() and any
    // source state beyond it is skipped.
    const Range range = part_range(target.size(), part, parts);
    const auto& records = source.streams[s];
    // The map is ordered by state, so lower_bound jumps to the part's first state without walking
    // the earlier ones.
    for (auto at = records.lower_bound(range.first); at != records.end() && at->first < range.last; ++at) {
      add_emission(target[at->first], at->second);
    }
  }
}

// find_all can throw while reserving, resizing, inserting or copying, so both the error path and
// the exception paths restore before failing.
Result<TouchedRecords, ModelError> TouchedRecords::gather(StatisticsTarget target, const ModelParameters& model,
                                                         const SegmentationData& segmentation) {
  TouchedRecords records(target);
  try {
    if (auto found = records.find_all(model, segmentation); !found) {
      records.restore();
      return fail(found.error());
    }
  } catch (const std::bad_alloc&) {
    records.restore();
    return fail(kAllocationFailed);
  } catch (const std::length_error&) {
    records.restore();
    return fail(kAllocationFailed);
  }
  return records;
}

TouchedRecords::TouchedRecords(StatisticsTarget target) : target_(target) {
  // Recorded so that restore can shrink the sparse stream list back if find_all grows it.
  if (const SparseSufficientStatistics* sparse = target.sparse()) sparse_streams_ = sparse->streams.size();
}

Result<void, ModelError> TouchedRecords::find_all(const ModelParameters& model, const SegmentationData& segmentation) {
  const std::size_t streams = segmentation.output_states.size();
  segments_ = segmentation.boundaries.size();
  std::vector<Key> keys;
  keys.reserve(streams * segments_);
  for (std::size_t s = 0; s < streams; ++s) {
    // One key per segment and stream. This requires every output_states list to have a state for
    // each segment, since the lookup loop below indexes [s][j] for j below segments_.
    for (const std::int32_t state : segmentation.output_states[s]) keys.push_back({s, static_cast<std::size_t>(state)});
  }
  std::sort(keys.begin(), keys.end());
  // Sorted and deduplicated, so each record is saved once and can be found by binary search. For
  // example, states 3, 1, 3 in stream 0 give the keys (0, 1) and (0, 3).
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::size_t> states(segmentation.duration_states.begin(), segmentation.duration_states.end());
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());

  // Every list is reserved first, so that each record found is in all of them
  // or in none when memory runs out, and `restore` sees what to undo.
  emissions_.reserve(keys.size());
  saved_emissions_.reserve(keys.size());
  durations_.reserve(states.size());
  saved_durations_.reserve(states.size());
  // Sized before any record is made, so a throw here leaves nothing to undo.
  emission_of_.resize(streams * segments_);
  duration_of_.resize(segments_);
  SparseSufficientStatistics* sparse = target_.sparse();
  if (sparse != nullptr) {
    made_emissions_.reserve(keys.size());
    made_durations_.reserve(states.size());
    // Grown to cover every segmentation stream. It is never shrunk here; restore shrinks it back.
    if (sparse->streams.size() < streams) sparse->streams.resize(streams);
  }
  for (const Key& key : keys) {
    GaussianSufficientStatistics* record = nullptr;
    if (sparse == nullptr) {
      // A whole target already holds every record, so only a pointer into it is taken.
      record = &target_.whole()->streams[key.stream].emissions[key.state];
    } else {
      auto& records = sparse->streams[key.stream];
      auto found = records.find(key.state);
      if (found == records.end()) {
        auto zero = GaussianSufficientStatistics::from_gaussian(model.streams[key.stream].emissions[key.state]);
        if (!zero) return fail(zero.error());
        // A record missing from the sparse target is made zeroed from its mixture. It is noted in
        // made_emissions_ only after the insert succeeds, and that push_back cannot throw because
        // it was reserved.
        found = records.emplace(key.state, std::move(*zero)).first;
        made_emissions_.push_back(key);
      }
      record = &found->second;
    }
    // The copy may throw while allocating. It is pushed before the pointer, whose push cannot
    // throw, so the two lists always have equal lengths for restore.
    saved_emissions_.push_back(*record);
    emissions_.push_back({key, record});
  }
  for (const std::size_t state : states) {
    DurationSufficientStatistics* record = nullptr;
    if (sparse == nullptr) {
      record = &target_.whole()->durations[state];
    } else {
      auto found = sparse->durations.find(state);
      if (found == sparse->durations.end()) {
        found = sparse->durations.emplace(state, DurationSufficientStatistics{}).first;
        // Like emissions, a made duration record is noted so that restore erases it.
        made_durations_.push_back(state);
      }
      record = &found->second;
    }
    saved_durations_.push_back(*record);
    durations_.push_back({state, record});
  }

  // Per segment, its records among the distinct ones.
  for (std::size_t s = 0; s < streams; ++s) {
    for (std::size_t j = 0; j < segments_; ++j) {
      const Key key{s, static_cast<std::size_t>(segmentation.output_states[s][j])};
      const auto at = std::lower_bound(emissions_.begin(), emissions_.end(), key,
                                       [](const Emission& e, const Key& k) { return e.key < k; });
      // Every segment's key was inserted above, so lower_bound lands on an exact match.
      emission_of_[s * segments_ + j] = at->record;
    }
  }
  for (std::size_t j = 0; j < segments_; ++j) {
    const auto state = static_cast<std::size_t>(segmentation.duration_states[j]);
    const auto at = std::lower_bound(durations_.begin(), durations_.end(), state,
                                     [](const Duration& d, std::size_t k) { return d.state < k; });
    // Each segment's duration state is among the deduplicated states, so this also finds an exact
    // match.
    duration_of_[j] = at->record;
  }
  return {};
}

// Assigning a saved record back into one of its own shape reuses the storage
// it has, so nothing here allocates or fails.
void TouchedRecords::restore() {
  // Only entries whose copy was saved are restored, which covers a gather that stopped partway
  // through.
  for (std::size_t i = 0; i < saved_emissions_.size(); ++i) *emissions_[i].record = saved_emissions_[i];
  for (std::size_t i = 0; i < saved_durations_.size(); ++i) *durations_[i].record = saved_durations_[i];
  if (SparseSufficientStatistics* sparse = target_.sparse()) {
    for (const Key& key : made_emissions_) sparse->streams[key.stream].erase(key.state);
    for (const std::size_t state : made_durations_) sparse->durations.erase(state);
    // Drops any per-stream maps that find_all added beyond the original count.
    sparse->streams.resize(sparse_streams_);
  }
}

Result<void, ModelError> TouchedRecords::validate(const ModelParameters& model) const {
  // Checks in the same order as the whole check, by stream and state, then durations.
  for (const Emission& emission : emissions_) {
    const GaussianMixtureParameters& mixture = model.streams[emission.key.stream].emissions[emission.key.state];
    if (auto checked = emission.record->validate_for(mixture); !checked) return checked;
  }
  for (const Duration& duration : durations_) {
    if (auto checked = duration.record->validate(); !checked) return checked;
  }
  return {};
}

}  // namespace talvo::hsmm
