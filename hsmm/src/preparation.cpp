/*
 * Turns a model into read-only scoring data: per-mixture Gaussian normalisers for every stream,
 * per-stream dimension summaries, and per-state tables of duration scores. prepare_scoring
 * combines prepare_emissions and MixtureDimensions::of. prepare_duration_states checks the options
 * and the model shape, calls prepare_scoring, then fills DurationPreparation caches for the
 * selected states only. Prepared mixtures and durations keep pointers into the model's own
 * vectors, so the model must stay alive and unresized while they are used.
 * PreparedHsmmDurations::log_probability reads a cache when the duration is short enough and
 * otherwise recomputes with the same rule.
 */
#include "hsmm/src/preparation.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr std::size_t I32_LIMIT = 2147483647;

bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

Result<void, ModelError> check_options(const DurationPreparationOptions& options) {
  // Counts above 2^31 - 1 are refused, matching the duration bound in log_probability. A weight or
  // temperature of -0.0 passes.
  if (options.count > I32_LIMIT || !finite_nonnegative(options.duration_weight) ||
      !finite_nonnegative(options.temperature)) {
    return fail(ModelError{"invalid duration preparation options"});
  }
  return {};
}

}  // namespace

Result<PreparedEmissions, ModelError> prepare_emissions(const std::vector<StreamParameters>& streams) {
  PreparedEmissions prepared;
  try {
    prepared.reserve(streams.size());
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"prepared stream list allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"prepared stream list allocation failed"});
  }
  for (const StreamParameters& stream : streams) {
    // Weights are checked per stream as it is reached, so a bad weight on a later stream is
    // reported only after the earlier streams' mixtures have passed.
    if (!finite_nonnegative(stream.weight)) return fail(ModelError{"stream weights must be finite and nonnegative"});
    std::vector<PreparedGaussianParameters> mixtures;
    try {
      mixtures.reserve(stream.emissions.size());
    } catch (const std::bad_alloc&) {
      return fail(ModelError{"prepared emission list allocation failed"});
    } catch (const std::length_error&) {
      return fail(ModelError{"prepared emission list allocation failed"});
    }
    for (const GaussianMixtureParameters& mixture : stream.emissions) {
      auto normalizers = gaussian_normalizers(mixture);
      if (!normalizers) return fail(normalizers.error());
      // The stored pointer addresses the element inside stream.emissions, not a copy, so it
      // dangles if that vector is changed or destroyed.
      mixtures.push_back({std::move(*normalizers), &mixture});
    }
    prepared.push_back(std::move(mixtures));
  }
  return prepared;
}

Result<MixtureDimensions, ModelError> MixtureDimensions::of(const std::vector<StreamParameters>& streams) {
  MixtureDimensions dimensions;
  try {
    dimensions.streams_.resize(streams.size());
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"prepared stream list allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"prepared stream list allocation failed"});
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::vector<GaussianMixtureParameters>& mixtures = streams[s].emissions;
    Stream& stream = dimensions.streams_[s];
    stream.mixtures = mixtures.size();
    if (mixtures.empty()) continue;
    stream.dimension = mixtures.front().dimensions;
    // The first mixture is compared with itself, and any other mismatch clears shared for good.
    // Example: dimensions 13, 13, 39 give dimension 13 and shared false, so all_equal is false for
    // every query on that stream.
    for (const GaussianMixtureParameters& mixture : mixtures) stream.shared &= mixture.dimensions == stream.dimension;
  }
  return dimensions;
}

Result<PreparedModelParameters, ModelError> prepare_scoring(const ModelParameters& model) {
  auto emissions = prepare_emissions(model.streams);
  if (!emissions) return fail(emissions.error());
  auto dimensions = MixtureDimensions::of(model.streams);
  if (!dimensions) return fail(dimensions.error());
  PreparedModelParameters prepared;
  prepared.emissions = std::move(*emissions);
  prepared.dimensions = std::move(*dimensions);
  prepared.model = &model;
  return prepared;
}

float DurationPreparation::score(const DurationParameters& duration, std::size_t d) const {
  const bool has_minimum = duration.minimum > 0;
  if (temperature == 0.0f) {
    // At temperature 0 no density is computed: every allowed duration scores 0 and the cache holds
    // only 0 or the log-domain zero.
    return has_minimum && d < static_cast<std::size_t>(duration.minimum) ? LOG_ZERO : 0.0f;
  }
  const float frames = static_cast<float>(d);
  // Below the minimum the duration is impossible at every temperature: a
  // scaled zero (-5e14 at temperature 0.5) would let a path that breaks the
  // minimum pass for a possible one.
  if (has_minimum && static_cast<float>(duration.minimum) > frames) return LOG_ZERO;
  // Example: temperature 0.5 and weight 2 give entry d = 0.5 x 2 x ln N(d). With minimum 3,
  // entries 0 to 2 are the log-domain zero.
  return temperature * weighted_duration_density(duration, normalizer, frames, duration_weight);
}

Result<DurationPreparation, ModelError> DurationPreparation::create(const DurationParameters& duration,
                                                                    const DurationPreparationOptions& options) {
  if (auto checked = check_options(options); !checked) return fail(checked.error());
  if (!std::isfinite(duration.mean) || !(std::isfinite(duration.variance) && duration.variance > 0.0f)) {
    return fail(ModelError{"duration requires a finite mean and positive variance"});
  }
  DurationPreparation preparation;
  preparation.count = options.count;
  preparation.duration_weight = options.duration_weight;
  preparation.temperature = options.temperature;
  preparation.normalizer = duration_normalizer(duration.variance);
  try {
    // A count of 0 leaves the cache empty, and log_probability then computes every score.
    preparation.cache.resize(options.count);
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"duration cache allocation failed"});
  }
  for (std::size_t i = 0; i < options.count; ++i) preparation.cache[i] = preparation.score(duration, i);
  return preparation;
}

Result<PreparedModelParameters, ModelError> prepare_duration_states(const ModelParameters& model,
                                                                    const DurationPreparationOptions& options,
                                                                    const std::vector<std::size_t>& selected) {
  if (auto checked = check_options(options); !checked) return fail(checked.error());
  if (auto shapes = model.validate(); !shapes) return fail(shapes.error());
  auto scoring = prepare_scoring(model);
  if (!scoring) return fail(scoring.error());
  PreparedModelParameters prepared = std::move(*scoring);
  prepared.options = options;
  try {
    // Slots start empty and only selected states get a preparation. A state that is never selected
    // stays empty, and log_probability reports it as out of range.
    prepared.durations.resize(model.durations.size());
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"prepared duration list allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"prepared duration list allocation failed"});
  }
  for (const std::size_t index : selected) {
    // One out-of-range index fails the whole preparation, even when earlier indices were already
    // prepared.
    if (index >= model.durations.size()) return fail(ModelError{"selected duration state is out of range"});
    if (prepared.durations[index]) continue;
    const DurationParameters& duration = model.durations[index];
    auto preparation = DurationPreparation::create(duration, options);
    if (!preparation) return fail(preparation.error());
    prepared.durations[index] = PreparedDurationParameters{std::move(*preparation), &duration};
  }
  return prepared;
}

Result<float, ModelError> PreparedHsmmDurations::log_probability(std::size_t state, std::size_t d) const {
  if (state >= prepared.durations.size() || !prepared.durations[state]) {
    return fail(ModelError{"prepared duration state is out of range"});
  }
  // A duration beyond 2^31 - 1 frames is refused rather than converted.
  if (d > I32_LIMIT) return fail(ModelError{"duration exceeds the legacy frame range"});
  const PreparedDurationParameters& slot = *prepared.durations[state];
  if (d < slot.preparation.count) return slot.preparation.cache[d];
  return slot.preparation.score(*slot.duration, d);
}

}  // namespace talvo::hsmm
