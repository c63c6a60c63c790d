#include "hsmm/src/statistics.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace talvo::hsmm {
namespace {

constexpr ModelError kAllocationFailed{"statistics allocation failed"};
constexpr ModelError kDimensionsDiffer{"Gaussian statistics dimensions differ from the model"};
constexpr ModelError kInvalidValues{"Gaussian statistics contain invalid values"};
constexpr ModelError kCountsDiffer{"statistics stream or duration counts differ from the model"};
constexpr ModelError kEmissionCountsDiffer{"statistics emission counts differ from the model"};
constexpr ModelError kInvalidDuration{"duration statistics must be finite and nonnegative"};

// Negative zero counts as zero: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

bool all_finite(const std::vector<float>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool all_finite_nonnegative(const std::vector<float>& values) {
  for (float v : values) {
    if (!finite_nonnegative(v)) return false;
  }
  return true;
}

Result<void, ModelError> check_stream_mixtures(const StreamParameters& stream) {
  for (const GaussianMixtureParameters& mixture : stream.emissions) {
    if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  }
  return {};
}

// Adds `source` into `target` over the common length.
void add_into(std::vector<float>& target, const std::vector<float>& source) {
  const std::size_t n = std::min(target.size(), source.size());
  for (std::size_t i = 0; i < n; ++i) target[i] += source[i];
}

void add_duration(DurationSufficientStatistics& target, const DurationSufficientStatistics& source) {
  target.first_order += source.first_order;
  target.second_order += source.second_order;
  target.occupancy += source.occupancy;
}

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
Range part_range(std::size_t n, std::size_t part, std::size_t parts) {
  return {n * part / parts, n * (part + 1) / parts};
}

}  // namespace

namespace statistics {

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
  if (dimensions != mixture.dimensions || first_order.size() != elements || second_order.size() != elements ||
      occupancy.size() != components) {
    return fail(kDimensionsDiffer);
  }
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
  for (const StreamParameters& stream : model.streams) {
    if (auto checked = check_stream_mixtures(stream); !checked) return fail(checked.error());
  }
  ModelSufficientStatistics record;
  try {
    record.streams.reserve(model.streams.size());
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
  if (streams.size() != model.streams.size() || durations.size() != model.durations.size()) {
    return fail(kCountsDiffer);
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::vector<GaussianMixtureParameters>& mixtures = model.streams[s].emissions;
    if (streams[s].emissions.size() != mixtures.size()) return fail(kEmissionCountsDiffer);
    for (std::size_t e = 0; e < mixtures.size(); ++e) {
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

void ModelSufficientStatistics::merge(const ModelSufficientStatistics& source) { merge_part(source, 0, 1); }

void ModelSufficientStatistics::merge_part(const ModelSufficientStatistics& source, std::size_t part,
                                           std::size_t parts) {
  if (part == 0) {
    const std::size_t duration_count = std::min(durations.size(), source.durations.size());
    for (std::size_t i = 0; i < duration_count; ++i) add_duration(durations[i], source.durations[i]);
  }
  const std::size_t stream_count = std::min(streams.size(), source.streams.size());
  for (std::size_t s = 0; s < stream_count; ++s) {
    std::vector<GaussianSufficientStatistics>& target = streams[s].emissions;
    const std::vector<GaussianSufficientStatistics>& from = source.streams[s].emissions;
    const Range range = part_range(std::min(target.size(), from.size()), part, parts);
    for (std::size_t e = range.first; e < range.last; ++e) add_emission(target[e], from[e]);
  }
}

void ModelSufficientStatistics::merge(const SparseSufficientStatistics& source) { merge_part(source, 0, 1); }

void ModelSufficientStatistics::merge_part(const SparseSufficientStatistics& source, std::size_t part,
                                           std::size_t parts) {
  if (part == 0) {
    for (const auto& [state, sums] : source.durations) {
      if (state < durations.size()) add_duration(durations[state], sums);
    }
  }
  const std::size_t stream_count = std::min(streams.size(), source.streams.size());
  for (std::size_t s = 0; s < stream_count; ++s) {
    std::vector<GaussianSufficientStatistics>& target = streams[s].emissions;
    const Range range = part_range(target.size(), part, parts);
    for (const auto& [state, record] : source.streams[s]) {
      if (state >= range.first && state < range.last) add_emission(target[state], record);
    }
  }
}

}  // namespace talvo::hsmm
