// Densities: the Gaussian-mixture log-probability of one feature vector, and
// the Gaussian log-probability of one segment duration.
//
// All results are natural logarithms in 32-bit floats. A mixture's
// per-component normalisers (-sum_j ln(2 pi variance_kj)) are computed once by
// `gaussian_normalizers` and kept beside a reference to the mixture, so that a
// frame costs only its squared distances. Mixtures of several components go
// through the fast exponential and logarithm of scalar.h; a single component
// is scored exactly.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm {

// The per-component normalisers of a mixture, after its shape and values
// (finite means, positive finite variances, finite nonnegative weights) are
// checked.
Result<std::vector<float>, ModelError> gaussian_normalizers(const GaussianMixtureParameters& mixture);

// One emission mixture made ready for scoring. It refers to the mixture it was
// made from and must not outlive it.
struct PreparedGaussianParameters {
  std::vector<float> normalizers;  // per component
  const GaussianMixtureParameters* mixture = nullptr;
};

// A borrowed mixture and its normalisers, formed for each evaluation.
struct PreparedGaussianView {
  const GaussianMixtureParameters& mixture;
  std::span<const float> normalizers;

  explicit PreparedGaussianView(const PreparedGaussianParameters& prepared)
      : mixture(*prepared.mixture), normalizers(prepared.normalizers) {}

  // ln N(x; component k), over the first min(D, |x|) dimensions; k < components.
  float component_log_density(std::span<const float> x, std::size_t k) const;

  // The mixture log-probability of x scaled by `temperature`; x must hold D
  // finite values and the temperature must be finite and nonnegative.
  Result<float, ModelError> log_probability(std::span<const float> x, float temperature) const;
};

// Whether x can be scored by a mixture of `dimensions` dimensions: that many
// values, all finite.
Result<void, ModelError> check_observation(std::span<const float> x, std::size_t dimensions);

// The mixture log-probability scaled by `temperature` (finite and
// nonnegative) from its components' log densities, densities[k] =
// component_log_density(x, k): what log_probability gives for x, for a caller
// that needs the densities as well.
float mixture_log_probability(const GaussianMixtureParameters& mixture, std::span<const float> densities,
                              float temperature);

// -0.5 ln(2 pi variance), the normaliser of a duration Gaussian.
float duration_normalizer(float variance);

// w x (-0.5 (d - mean)^2 / variance + normalizer): a weighted duration score
// with no minimum applied.
float weighted_duration_density(const DurationParameters& duration, float normalizer, float d, float weight);

// The weighted log-probability of lasting d frames; a duration below the
// state's minimum scores the log-domain zero, unweighted. The maximum plays
// no part.
Result<float, ModelError> duration_log_probability(const DurationParameters& duration, float d, float weight);

}  // namespace talvo::hsmm
