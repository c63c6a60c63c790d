/*
 * Re-estimates a model from accumulated statistics by working on a copy. update checks that the
 * statistics fit the model and that the option floors are valid. It then passes each stream's
 * mixtures and their matching records to update_mixture, and each duration state to
 * update_duration. Only after both loops succeed does it move the copied streams and durations
 * back into the caller's model. The helpers check their own inputs before writing anything, and
 * any error they return is passed straight up.
 */
#include "hsmm/src/update.h"

#include <cmath>
#include <utility>

namespace talvo::hsmm {
namespace {

// Reported when either floor in UpdateOptions is invalid; the per-mixture and per-duration floors
// have their own messages below.
constexpr ModelError kInvalidFloors{"variance floors must be finite and nonnegative"};
constexpr ModelError kStreamCountDiffers{"stream statistics emission count differs"};
constexpr ModelError kInvalidEmissionFloors{"emission variance floors must be finite and nonnegative"};
constexpr ModelError kWeightOverflow{"mixture weight update overflows"};
constexpr ModelError kGaussianOverflow{"Gaussian update overflows"};
constexpr ModelError kInvalidDurationStatistics{"duration statistics must be finite and nonnegative"};
constexpr ModelError kInvalidDurationFloor{"duration variance floor must be finite and nonnegative"};
constexpr ModelError kGeometricRatio{"geometric update requires positive transition occupancy"};
constexpr ModelError kDurationOverflow{"duration update overflows"};

// Evidence below this (compared in 64 bits) leaves parameters as they were.
constexpr double kMinimumOccupancy = 1e-7;

// The float is widened so that it is compared against the double value 1e-7, not against that
// value rounded to a float.
bool below_minimum(float occupancy) { return static_cast<double>(occupancy) < kMinimumOccupancy; }

// Negative zero passes: `x < 0` is false for it.
bool finite_nonnegative(float x) { return std::isfinite(x) && !(x < 0.0f); }

// max(v, a, b) in 64 bits, rounded to 32 bits. A NaN v yields the floors.
float floored(double v, float a, float b) {
  // The negated comparisons let a NaN fail each test and take the floor. Example: v = -0.3, a =
  // 0.01, b = 0.05 gives 0.01 and then 0.05.
  double result = v;
  if (!(result >= a)) result = a;
  if (!(result >= b)) result = b;
  return static_cast<float>(result);
}

// The record must first match the mixture's shape. Then each component with enough occupancy gets
// weight occupancy / total, and its mean and variance come from the first- and second-order sums
// at k * dimensions + j.
Result<void, ModelError> update_mixture(GaussianMixtureParameters& mixture, const GaussianSufficientStatistics& record,
                                        float gaussian_floor) {
  if (auto checked = record.validate_for(mixture); !checked) return fail(checked.error());
  for (float floor : mixture.variance_floors) {
    if (!finite_nonnegative(floor)) return fail(kInvalidEmissionFloors);
  }
  // With too little total occupancy the whole mixture is left unchanged and success is returned,
  // which also keeps the weight division away from a near-zero total.
  if (below_minimum(record.total)) return {};
  const std::size_t dimensions = mixture.dimensions;
  for (std::size_t k = 0; k < mixture.weights.size(); ++k) {
    const float occupancy = record.occupancy[k];
    // A skipped component keeps its old weight, while the components that are updated still divide
    // by the full total.
    if (below_minimum(occupancy)) continue;
    const float weight = occupancy / record.total;
    // The quotient can overflow to infinity, for example an occupancy near 3e38 divided by a total
    // near 1e-7.
    if (!std::isfinite(weight)) return fail(kWeightOverflow);
    mixture.weights[k] = weight;
    for (std::size_t j = 0; j < dimensions; ++j) {
      // Components are laid out one after another: with 3 dimensions, component 2, dimension 1 is
      // element 7.
      const std::size_t i = k * dimensions + j;
      // mean = first / o;  variance = second / o - mean^2, all in 32 bits.
      const float mean = record.first_order[i] / occupancy;
      const float second_moment = record.second_order[i] / occupancy;
      // Cancellation can make this difference negative or zero. For example, first 2, second 4 and
      // occupancy 1 give mean 2 and variance 0, which is then raised to the larger floor.
      const double variance = static_cast<double>(second_moment - mean * mean);
      // A failure here can leave earlier components already rewritten, but only in the copy that
      // update discards.
      if (!std::isfinite(mean) || !std::isfinite(variance)) return fail(kGaussianOverflow);
      mixture.means[i] = mean;
      mixture.variances[i] = floored(variance, gaussian_floor, mixture.variance_floors[i]);
    }
  }
  return {};
}

// Checks the statistics and the state's floor and skips the state when evidence is too low.
// Otherwise it derives the mean and variance in geometric, free or pinned-mean mode and applies
// the two floors.
Result<void, ModelError> update_duration(DurationParameters& duration, const DurationSufficientStatistics& record,
                                         const UpdateOptions& options) {
  if (!finite_nonnegative(record.first_order) || !finite_nonnegative(record.second_order) ||
      !finite_nonnegative(record.occupancy)) {
    return fail(kInvalidDurationStatistics);
  }
  if (!finite_nonnegative(duration.variance_floor)) return fail(kInvalidDurationFloor);
  if (below_minimum(record.occupancy)) return {};

  // This is E[d] in the non-geometric modes and the leave ratio in the geometric one.
  const float ratio = record.first_order / record.occupancy;
  float mean = 0.0f;
  float variance = 0.0f;
  if (options.geometric) {
    // The ratio is the posterior of leaving per frame spent in the state;
    // the expected stay of a geometric duration is its inverse.
    if (!(ratio > 0.0f)) return fail(kGeometricRatio);
    double inverse = 1.0 / static_cast<double>(ratio);
    // The expected stay is at least one frame. Ratio 0.25 gives mean 4, while ratio 2, whose
    // inverse is 0.5, is raised to 1.
    if (!(inverse >= 1.0)) inverse = 1.0;
    mean = static_cast<float>(inverse);
    // A geometric duration takes its variance equal to its mean here, before flooring.
    variance = mean;
  } else if (duration.fixed_mean < 0) {
    // A negative fixed_mean leaves the mean free. For example, first 10, second 60 and occupancy 2
    // give mean 5 and variance 30 - 25 = 5.
    mean = ratio;
    variance = record.second_order / record.occupancy - ratio * ratio;
  } else {
    // Variance about the pinned mean F: E[d^2] - 2 F E[d] + F^2.
    const float fixed = static_cast<float>(duration.fixed_mean);
    mean = fixed;
    // With F = 4 and the same sums: 30 - 5 * 8 + 16 = 6, which equals the free variance 5 plus (5
    // - 4)^2.
    variance = (record.second_order / record.occupancy - ratio * (fixed + fixed)) + fixed * fixed;
  }
  // The check runs before any write, so a failing state keeps its old mean and variance.
  if (!std::isfinite(mean) || !std::isfinite(static_cast<double>(variance))) return fail(kDurationOverflow);
  duration.mean = mean;
  duration.variance = floored(variance, options.duration_variance_floor, duration.variance_floor);
  return {};
}

}  // namespace

Result<void, ModelError> update(ModelParameters& model, const ModelSufficientStatistics& statistics,
                                const UpdateOptions& options) {
  // The shape check runs first, so a mismatched statistics object is reported before any invalid
  // option floor.
  if (auto checked = statistics.validate_for(model); !checked) return fail(checked.error());
  if (!finite_nonnegative(options.gaussian_variance_floor) || !finite_nonnegative(options.duration_variance_floor)) {
    return fail(kInvalidFloors);
  }

  // Every write goes to this copy, so a failure in a later mixture or duration state leaves the
  // caller's model unchanged.
  ModelParameters updated = model;
  for (std::size_t s = 0; s < updated.streams.size(); ++s) {
    std::vector<GaussianMixtureParameters>& mixtures = updated.streams[s].emissions;
    const std::vector<GaussianSufficientStatistics>& records = statistics.streams[s].emissions;
    // Each stream's record count is compared here before any of that stream's mixtures is touched.
    if (records.size() != mixtures.size()) return fail(kStreamCountDiffers);
    for (std::size_t e = 0; e < mixtures.size(); ++e) {
      auto done = update_mixture(mixtures[e], records[e], options.gaussian_variance_floor);
      if (!done) return fail(done.error());
    }
  }
  for (std::size_t d = 0; d < updated.durations.size(); ++d) {
    // The duration statistics are read at the same index as the model's duration states; their
    // count is not compared in this function.
    auto done = update_duration(updated.durations[d], statistics.durations[d], options);
    if (!done) return fail(done.error());
  }

  // Only streams and durations are replaced; the model's other members stay as they were.
  model.streams = std::move(updated.streams);
  model.durations = std::move(updated.durations);
  return {};
}

}  // namespace talvo::hsmm
