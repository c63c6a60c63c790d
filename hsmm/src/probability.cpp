/*
 * Computes Gaussian log densities for emission mixtures and duration states. gaussian_normalizers
 * checks a mixture's shape and values and precomputes one log normaliser per component.
 * PreparedGaussianView uses these to score an observation. scaled_log_probability combines the
 * component log densities with the weights through fast_exp and fast_log, then applies a
 * temperature. The duration functions score a frame count under a single Gaussian, and the state's
 * minimum turns shorter counts into LOG_ZERO.
 */
#include "hsmm/src/probability.h"

#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include "hsmm/src/scalar.h"

namespace talvo::hsmm {
namespace {

constexpr ModelError BAD_VALUES{"emissions require finite means, positive variances, and nonnegative finite weights"};
constexpr ModelError BAD_DURATION{"duration requires a finite mean and positive variance"};

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }
// Accepts -0.0, rejects every other negative value, NaN and infinities.
bool finite_nonnegative(float v) { return std::isfinite(v) && !(v < 0.0f); }

// The mixture log-probability scaled by `temperature`, from the component
// log densities ld_k that `density(k)` gives.
template <class Density>
float scaled_log_probability(const GaussianMixtureParameters& mixture, float temperature, Density density) {
  // Temperature 0 returns 0 before any component density is computed.
  if (temperature == 0.0f) return 0.0f;
  const std::size_t components = mixture.components();
  // A single component skips the weighted sum, so its weight is not applied: with weight 0.5 the
  // result is still temperature x ld_0.
  if (components == 1) return temperature * density(0);
  // s = sum_k w_k fast_exp(ld_k), accumulated in 64 bits in component order.
  double s = 0.0;
  for (std::size_t k = 0; k < components; ++k) {
    s = s + static_cast<double>(mixture.weights[k]) * static_cast<double>(fast_exp(density(k)));
  }
  const double r = fast_log(static_cast<float>(s));
  // The floor also catches NaN: a comparison with NaN is false, so it selects -1e15.
  const double floored = r > static_cast<double>(-1e15) ? r : static_cast<double>(-1e15);
  return temperature * static_cast<float>(floored);
}

}  // namespace

Result<std::vector<float>, ModelError> gaussian_normalizers(const GaussianMixtureParameters& mixture) {
  if (auto shape = mixture.validate(); !shape) return fail(shape.error());
  for (const float mean : mixture.means) {
    if (!std::isfinite(mean)) return fail(BAD_VALUES);
  }
  for (const float variance : mixture.variances) {
    if (!positive_finite(variance)) return fail(BAD_VALUES);
  }
  for (const float weight : mixture.weights) {
    if (!finite_nonnegative(weight)) return fail(BAD_VALUES);
  }
  const std::size_t components = mixture.components();
  const std::size_t dimensions = mixture.dimensions;
  std::vector<float> normalizers;
  try {
    normalizers.resize(components);
  } catch (const std::bad_alloc&) {
    return fail(ModelError{"prepared emission list allocation failed"});
  }
  // n_k = -sum_j ln(2 pi variance_kj): each step in 64 bits, rounded to 32.
  for (std::size_t k = 0; k < components; ++k) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < dimensions; ++j) {
      const double v = mixture.variances[k * dimensions + j];
      // (v + v) x pi is 2 pi v. Example: variance 1 in both of two dimensions gives n_k = -2 ln(2
      // pi) = -3.6758.
      acc = static_cast<float>(static_cast<double>(acc) - std::log((v + v) * std::numbers::pi));
    }
    normalizers[k] = acc;
  }
  return normalizers;
}

float PreparedGaussianView::component_log_density(std::span<const float> x, std::size_t k) const {
  const std::size_t dimensions = mixture.dimensions;
  // Only the first min(x.size(), D) entries are read, so neither a short nor a long x is read out
  // of bounds here.
  const std::size_t used = x.size() < dimensions ? x.size() : dimensions;
  const float* mean = mixture.means.data() + k * dimensions;
  const float* variance = mixture.variances.data() + k * dimensions;
  // q = sum_j (x[j] - mean[j])^2 / variance[j], 32-bit, in index order.
  float q = 0.0f;
  for (std::size_t j = 0; j < used; ++j) {
    const float diff = x[j] - mean[j];
    q = q + (diff * diff) / variance[j];
  }
  // Halving the normaliser gives -0.5 sum ln(2 pi v). In the example above, x equal to the mean
  // yields -1.8379.
  return static_cast<float>(0.5 * static_cast<double>(normalizers[k]) - 0.5 * static_cast<double>(q));
}

Result<void, ModelError> check_observation(std::span<const float> x, std::size_t dimensions) {
  constexpr ModelError unusable{"observation must have matching dimensions and finite values"};
  // The size must match exactly, so an observation longer than the mixture is refused even though
  // the density would ignore the extra values.
  if (x.size() != dimensions) return fail(unusable);
  for (const float value : x) {
    if (!std::isfinite(value)) return fail(unusable);
  }
  return {};
}

Result<float, ModelError> PreparedGaussianView::log_probability(std::span<const float> x, float temperature) const {
  if (auto checked = check_observation(x, mixture.dimensions); !checked) return fail(checked.error());
  if (!finite_nonnegative(temperature)) return fail(ModelError{"temperature must be finite and nonnegative"});
  return scaled_log_probability(mixture, temperature, [&](std::size_t k) { return component_log_density(x, k); });
}

float mixture_log_probability(const GaussianMixtureParameters& mixture, std::span<const float> densities,
                              float temperature) {
  // The caller's densities are used as given, with no size or value check. Whenever temperature is
  // nonzero the span must hold an entry for each component read.
  return scaled_log_probability(mixture, temperature, [&](std::size_t k) { return densities[k]; });
}

float duration_normalizer(float variance) {
  const double v = variance;
  return static_cast<float>(-0.5 * std::log((v + v) * std::numbers::pi));
}

float weighted_duration_density(const DurationParameters& duration, float normalizer, float d, float weight) {
  const float diff = d - duration.mean;
  const float q = (diff * diff) / duration.variance;
  // Example: variance 4 gives a normaliser of -0.5 ln(8 pi) = -1.6121. With mean 5 and d = 7, q =
  // 1, so the density is -0.5 - 1.6121 = -2.1121 before the weight.
  const float density = static_cast<float>(-0.5 * static_cast<double>(q) + static_cast<double>(normalizer));
  return weight * density;
}

Result<float, ModelError> duration_log_probability(const DurationParameters& duration, float d, float weight) {
  if (!std::isfinite(duration.mean) || !positive_finite(duration.variance)) return fail(BAD_DURATION);
  if (!std::isfinite(d) || !std::isfinite(weight)) return fail(ModelError{"duration and weight must be finite"});
  // The log-domain zero is returned without the weight, so a zero or negative weight cannot lift
  // it. The minimum is compared in 32-bit floats.
  if (duration.minimum > 0 && static_cast<float>(duration.minimum) > d) return LOG_ZERO;
  return weighted_duration_density(duration, duration_normalizer(duration.variance), d, weight);
}

}  // namespace talvo::hsmm
