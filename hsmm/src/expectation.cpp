/*
 * Checks one utterance's observations, segmentation and posterior tables against a model and adds
 * them into sufficient statistics, for explicit and for geometric durations. `check_expectation`
 * holds the checks both collections share; the `ModelSufficientStatistics&` overloads first check
 * the whole statistics against the model and then hand over to the `StatisticsTarget` overloads.
 * Each collection then runs its additions through `add_all_or_nothing`, which gathers the records
 * the segmentation touches, checks them afterwards and puts them all back on any failure. Explicit
 * durations walk segment by segment over radius ranges; geometric durations walk the sloped band
 * frame by frame.
 */
#include "hsmm/src/expectation.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "hsmm/src/emission.h"

namespace talvo::hsmm {
namespace {

// Each check returns one fixed error from this list, so the message alone tells which check
// failed.
constexpr ModelError kLengths{"segmentation arrays have inconsistent lengths"};
constexpr ModelError kShapes{"expectation dimensions or stream counts differ"};
constexpr ModelError kNonFinite{"expectation observations must be finite"};
constexpr ModelError kDurationState{"expectation duration state is out of range"};
constexpr ModelError kMixtureShape{"mixture posterior dimensions differ"};
constexpr ModelError kEmissionState{"expectation emission state is out of range"};
constexpr ModelError kFeatureDimensions{"expectation feature dimensions differ"};
constexpr ModelError kComponents{"invalid mixture posterior components"};
constexpr ModelError kRadius{"state pruning radius must be finite and nonnegative"};
constexpr ModelError kPosteriorShape{"duration posterior dimensions differ"};
constexpr ModelError kBoundaries{"expectation boundaries are unordered or out of range"};
constexpr ModelError kFinalBoundary{"final boundary must match frame count"};
constexpr ModelError kDurationPosterior{"invalid duration posterior probability"};
constexpr ModelError kDurationOverflow{"posterior duration overflows"};
constexpr ModelError kTransitionShape{"invalid transition dimensions or pruning slope"};
constexpr ModelError kTransitionPosterior{"invalid transition posterior probability"};

// Negative zero passes: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

// The frames [first, last] at which each segment has a stored cell; last <
// first for a segment without any.
struct Column {
  // Starting `first` at the largest value keeps `last < first` for a segment that no row reaches:
  // with three states and segment 2 never stored, its column stays {max, 0}.
  std::size_t first = std::numeric_limits<std::size_t>::max();
  std::size_t last = 0;
};

// One pass over every stored cell of the band, widening the frame span of each cell's segment.
std::vector<Column> columns_of(const Band& band) {
  std::vector<Column> columns(band.states());
  for (std::size_t t = 0; t < band.frames(); ++t) {
    const BandRow row = band.row(t);
    for (std::size_t j = row.begin; j < row.end; ++j) {
      columns[j].first = std::min(columns[j].first, t);
      columns[j].last = std::max(columns[j].last, t);
    }
  }
  return columns;
}

// Every stored component list of segment `segment` holds `components`
// finite, nonnegative values.
bool valid_components(const MixtureOccupancies& mixture, const Column& column, std::size_t segment,
                      std::size_t components) {
  // Only the frames in the segment's span are read, so the scan costs that segment's cells, not
  // the whole table; an empty span runs no iteration.
  for (std::size_t t = column.first; t <= column.last && column.first <= column.last; ++t) {
    const auto cell = mixture.get(t, segment);
    // A frame inside the span may still have no list for this segment; such a cell gives no
    // component values to check.
    if (!cell) continue;
    if (cell->size() != components) return false;
    for (float value : *cell) {
      if (!finite_nonnegative(value)) return false;
    }
  }
  return true;
}

// The emission sums of cell (t, j) for every stream. The earlier checks
// guarantee every index is in range.
void collect_emissions(const TouchedRecords& records, const ObservationData& observation,
                       const StateScoreTable& occupancies, std::span<const MixtureOccupancies> mixtures,
                       std::size_t t, std::size_t j) {
  // The cell's state occupancy is read once and added to the total of every stream's record.
  const float occupancy = occupancies.at(t, j);
  for (std::size_t s = 0; s < observation.streams.size(); ++s) {
    GaussianSufficientStatistics& record = records.emission(s, j);
    record.total += occupancy;
    const auto cell = mixtures[s].get(t, j);
    // A cell without a component list still adds its occupancy to `total`, but adds nothing per
    // component.
    if (!cell) continue;
    const std::size_t dimensions = record.dimensions;
    // Features are stored frame after frame, `dimensions` values each, so frame t starts at t *
    // dimensions.
    const float* x = observation.streams[s].values.data() + t * dimensions;
    // occupancy[c] += g_c;  first[c][k] += g_c x_k;  second[c][k] += x_k (g_c x_k)
    // Each dimension's sums are their own, so four dimensions run side by
    // side in vector lanes, each lane with the scalar operations.
    for (std::size_t c = 0; c < cell->size(); ++c) {
      const float g = (*cell)[c];
      record.occupancy[c] += g;
      float* first = record.first_order.data() + c * dimensions;
      float* second = record.second_order.data() + c * dimensions;
      // The vector lanes use the same operations in the same order as the scalar tail, x times (g
      // times x), so a dimension's sums match whether it falls in a lane or in the tail. With 13
      // dimensions, the lanes take k = 0 to 11 and the tail takes k = 12.
      const __m128 gain = _mm_set1_ps(g);
      std::size_t k = 0;
      for (; k + 4 <= dimensions; k += 4) {
        const __m128 value = _mm_loadu_ps(x + k);
        const __m128 weighted = _mm_mul_ps(gain, value);
        _mm_storeu_ps(first + k, _mm_add_ps(_mm_loadu_ps(first + k), weighted));
        _mm_storeu_ps(second + k, _mm_add_ps(_mm_loadu_ps(second + k), _mm_mul_ps(value, weighted)));
      }
      for (; k < dimensions; ++k) {
        first[k] += g * x[k];
        second[k] += x[k] * (g * x[k]);
      }
    }
  }
}

// What a step's additions give: nothing, or their first failure.
using Added = Result<void, ModelError>;

// The step's additions, `add` returning its first failure, then the check of
// the touched records; on any failure every record is put back.
template <class Add>
Result<void, ModelError> add_all_or_nothing(StatisticsTarget target, const ModelParameters& model,
                                            const SegmentationData& segmentation, Add add) {
  // Gathering saves the touched records before anything is added, so they can be put back later.
  auto records = TouchedRecords::gather(target, model, segmentation);
  if (!records) return fail(records.error());
  Result<void, ModelError> added = add(*records);
  // The touched records are checked only after every addition succeeded; a failed addition is
  // reported as it stands.
  if (added) added = records->validate(model);
  // Either failure puts every touched record back, so the statistics change only when the whole
  // collection succeeds.
  if (!added) records->restore();
  return added;
}

// validate_expectation after the check of the whole statistics: the same
// checks against the model, whose counts and shapes valid statistics share.
Result<void, ModelError> check_expectation(const ModelParameters& model, const ObservationData& observation,
                                           const SegmentationData& segmentation, std::size_t frames,
                                           std::size_t states, std::span<const MixtureOccupancies> mixtures) {
  // The order of the checks decides which error is reported when several apply: observations
  // first, then array lengths, then the segmentation's own check.
  if (auto checked = observation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  // The length checks come before `segmentation.validate`, so mismatched arrays report `kLengths`.
  if (segmentation.duration_states.size() != segments || segmentation.outgoing.size() != segments) {
    return fail(kLengths);
  }
  for (const std::vector<std::int32_t>& outputs : segmentation.output_states) {
    if (outputs.size() != segments) return fail(kLengths);
  }
  // A segmentation without segments is refused as a shape error.
  if (segments == 0) return fail(kShapes);
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t stream_count = observation.streams.size();
  // Zero frames are refused. The state-occupancy table must match the frames and segments, and the
  // mixture tables, the model streams and the output-state lists must all have one entry per
  // observation stream.
  if (observation.frames == 0 || frames != observation.frames || states != segments ||
      mixtures.size() != stream_count || model.streams.size() != stream_count ||
      segmentation.output_states.size() != stream_count) {
    return fail(kShapes);
  }
  for (const ObservationStreamData& stream : observation.streams) {
    // A non-finite feature would carry into every first- and second-order sum it reaches, so it is
    // refused here.
    for (float value : stream.values) {
      if (!std::isfinite(value)) return fail(kNonFinite);
    }
  }

  std::vector<std::vector<Column>> columns;
  columns.reserve(stream_count);
  for (const MixtureOccupancies& mixture : mixtures) {
    // A mixture table with no frames and no states gets no columns. It then fails the shape check
    // below before `columns[s][i]` is read, because `frames` is at least 1 here.
    columns.push_back(mixture.frames() == 0 && mixture.states() == 0 ? std::vector<Column>{}
                                                                     : columns_of(mixture.band()));
  }
  for (std::size_t i = 0; i < segments; ++i) {
    const std::int32_t duration = segmentation.duration_states[i];
    // The sign is tested before the cast, so a negative state cannot wrap to a large index.
    if (duration < 0 || static_cast<std::size_t>(duration) >= model.durations.size()) return fail(kDurationState);
    for (std::size_t s = 0; s < stream_count; ++s) {
      const MixtureOccupancies& mixture = mixtures[s];
      if (mixture.frames() != frames || mixture.states() != states) return fail(kMixtureShape);
      const std::int32_t state = segmentation.output_states[s][i];
      const std::vector<GaussianMixtureParameters>& emissions = model.streams[s].emissions;
      if (state < 0 || static_cast<std::size_t>(state) >= emissions.size()) return fail(kEmissionState);
      const GaussianMixtureParameters& emission = emissions[static_cast<std::size_t>(state)];
      if (emission.dimensions != observation.streams[s].dimensions) return fail(kFeatureDimensions);
      // Component lists are checked against the count of the emission state that the segment uses
      // in this stream.
      if (!valid_components(mixture, columns[s][i], i, emission.components())) return fail(kComponents);
    }
  }
  return {};
}

}  // namespace

// The whole statistics are checked against the model before the shared checks, so their error
// comes first.
Result<void, ModelError> validate_expectation(const ModelSufficientStatistics& statistics,
                                              const ModelParameters& model, const ObservationData& observation,
                                              const SegmentationData& segmentation, std::size_t frames,
                                              std::size_t states, std::span<const MixtureOccupancies> mixtures) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return check_expectation(model, observation, segmentation, frames, states, mixtures);
}

Result<void, ModelError> collect_hsmm(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                      const ObservationData& observation, const SegmentationData& segmentation,
                                      const DurationOccupancies& durations, const StateScoreTable& occupancies,
                                      std::span<const MixtureOccupancies> mixtures, float state_radius) {
  // The radius is checked before the statistics, so a bad radius reports `kRadius` even when the
  // statistics are invalid as well.
  if (!finite_nonnegative(state_radius)) return fail(kRadius);
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return collect_hsmm(StatisticsTarget(statistics), model, observation, segmentation, durations, occupancies,
                      mixtures, state_radius);
}

Result<void, ModelError> collect_hsmm(StatisticsTarget statistics, const ModelParameters& model,
                                      const ObservationData& observation, const SegmentationData& segmentation,
                                      const DurationOccupancies& durations, const StateScoreTable& occupancies,
                                      std::span<const MixtureOccupancies> mixtures, float state_radius) {
  // The check is repeated because this overload can also be called directly.
  if (!finite_nonnegative(state_radius)) return fail(kRadius);
  if (auto checked = check_expectation(model, observation, segmentation, occupancies.frames(), occupancies.states(),
                                       mixtures);
      !checked) {
    return fail(checked.error());
  }
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  // The duration posterior table must have the shape of the state occupancy: frames by segments.
  if (durations.frames() != frames || durations.states() != segments) return fail(kPosteriorShape);
  if (auto checked = check_boundaries(segmentation.boundaries, frames, kBoundaries, kFinalBoundary); !checked) {
    return fail(checked.error());
  }

  return add_all_or_nothing(statistics, model, segmentation, [&](const TouchedRecords& records) -> Added {
    // The segment band in its own order: segment k's frames from its start to
    // its end boundary (capped at the last frame), each with the radius range
    // of k. A boundary frame lies in two segments' ranges and is added twice.
    for (std::size_t k = 0; k < segments; ++k) {
      // Segment k runs from the previous boundary to its own. Its end is capped at frames - 1
      // because the final boundary equals the frame count. With 10 frames and boundaries {4, 10},
      // segment 0 covers frames 0 to 4 and segment 1 covers 4 to 9, so frame 4 is visited twice.
      const std::size_t start = k == 0 ? 0 : static_cast<std::size_t>(segmentation.boundaries[k - 1]);
      const std::size_t end = std::min(static_cast<std::size_t>(segmentation.boundaries[k]), frames - 1);
      // Each segment visits only the states inside its radius range; an empty range or an empty
      // frame span is skipped.
      const RadiusRange range = radius_range(k, segments, state_radius);
      if (start > end || range.empty()) continue;
      for (std::size_t t = start; t <= end; ++t) {
        for (std::size_t j = range.lo; j <= range.hi; ++j) {
          const std::span<const float> posterior = durations.get(t, j);
          if (!posterior.empty()) {
            // The largest duration, first_duration + size - 1, must fit in size_t.
            if (posterior.size() > std::numeric_limits<std::size_t>::max() - DurationOccupancies::first_duration) {
              return fail(kDurationOverflow);
            }
            DurationSufficientStatistics& sums = records.duration(j);
            for (std::size_t i = 0; i < posterior.size(); ++i) {
              const float p = posterior[i];
              // A bad posterior stops the collection here; the additions already made are undone
              // by the restore.
              if (!finite_nonnegative(p)) return fail(kDurationPosterior);
              // Element i is the posterior of first_duration + i frames: element 0 is the shortest
              // duration.
              const auto d = static_cast<float>(DurationOccupancies::first_duration + i);
              sums.first_order += p * d;
              sums.second_order += d * (p * d);
              sums.occupancy += p;
            }
          }
          // Emission sums are added for every visited cell, whether or not it has a duration
          // posterior.
          collect_emissions(records, observation, occupancies, mixtures, t, j);
        }
      }
    }
    return {};
  });
}

Result<void, ModelError> collect_geometric(ModelSufficientStatistics& statistics, const ModelParameters& model,
                                           const ObservationData& observation, const SegmentationData& segmentation,
                                           const TransitionOccupancies& transitions,
                                           const StateScoreTable& occupancies,
                                           std::span<const MixtureOccupancies> mixtures, float slope) {
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  return collect_geometric(StatisticsTarget(statistics), model, observation, segmentation, transitions, occupancies,
                           mixtures, slope);
}

Result<void, ModelError> collect_geometric(StatisticsTarget statistics, const ModelParameters& model,
                                           const ObservationData& observation, const SegmentationData& segmentation,
                                           const TransitionOccupancies& transitions,
                                           const StateScoreTable& occupancies,
                                           std::span<const MixtureOccupancies> mixtures, float slope) {
  if (auto checked = check_expectation(model, observation, segmentation, occupancies.frames(), occupancies.states(),
                                       mixtures);
      !checked) {
    return fail(checked.error());
  }
  const std::size_t frames = observation.frames;
  const std::size_t segments = segmentation.boundaries.size();
  if (transitions.frames() != frames || transitions.states() != segments || !finite_nonnegative(slope)) {
    return fail(kTransitionShape);
  }
  // Only the cells of the occupancy band for this slope are visited; an allocation failure in
  // building it ends the collection before anything is added.
  auto band = geometric_occupancy_band(frames, segments, slope, ModelError{"occupancy allocation failed"});
  if (!band) return fail(band.error());

  const Band& rows = **band;
  return add_all_or_nothing(statistics, model, segmentation, [&](const TouchedRecords& records) -> Added {
    for (std::size_t t = 0; t < frames; ++t) {
      const BandRow row = rows.row(t);
      for (std::size_t j = row.begin; j < row.end; ++j) {
        DurationSufficientStatistics& sums = records.duration(j);
        // A cell with no stored entering posterior adds nothing to `first_order`, but its
        // occupancy is still added.
        if (const auto enter = transitions.get(t, j)) {
          if (!finite_nonnegative(*enter)) return fail(kTransitionPosterior);
          sums.first_order += *enter;
        }
        // The state occupancy goes into the duration record's occupancy, and the same value goes
        // into every stream's emission total through `collect_emissions`.
        sums.occupancy += occupancies.at(t, j);
        collect_emissions(records, observation, occupancies, mixtures, t, j);
      }
    }
    return {};
  });
}

}  // namespace talvo::hsmm
