/*
 * Changes the sample rate by a ratio with a four-lobe Lanczos kernel. resample_with_kernel rejects
 * non-finite input and returns a plain copy for a ratio of exactly 1. Otherwise it sizes the
 * output as round(n x ratio). For ratios below 1 it first low-passes through filtering::fir and
 * filtering::convolve and reads the result shifted by the filter delay. Each output k maps back to
 * input position k / ratio, and eight neighbours around that position are weighted by
 * lanczos_weight and summed. Any failing approximation aborts the whole call.
 */
#include "signal/src/resampling.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "signal/src/approximation.h"
#include "signal/src/filtering.h"
#include "signal/src/window.h"

namespace talvo::signal::resampling {
namespace {

constexpr std::uint64_t legacy_length = 2147483647;
constexpr double pi = std::numbers::pi;
constexpr int lobes = 4;
constexpr std::uint64_t anti_alias_taps = 32;
// Half the tap count; the filtered signal is read from this offset so it lines up with the input
// positions.
constexpr std::size_t anti_alias_delay = anti_alias_taps / 2;  // samples
// Below this distance the closed form loses precision to cancellation.
constexpr double series_radius = 0.001;

// sin(z) / z with z^2 given: 1 - z^2/6 + z^4/120 - z^6/5040 + z^8/362880
double sinc_series(double z2) {
  // Horner form of the series, so only one multiply per term is needed.
  return ((((z2 / 362880.0 - 1.0 / 5040.0) * z2 + 1.0 / 120.0) * z2 - 1.0 / 6.0) * z2 + 1.0);
}

// With kernel 0 and |d| <= 0.001, the weight is the product of two series in (pi d)^2 and (pi d /
// 4)^2, which avoids dividing near zero. Every other kernel code takes the closed form. For
// example, d = 0.5 gives 4 x 1 x 0.3827 / (9.8696 x 0.25), about 0.620.
Result<float, SignalError> lanczos_weight(float d, std::uint8_t kernel) {
  const auto distance = static_cast<double>(d);
  if (kernel == 0 && std::fabs(distance) <= series_radius) {
    const double a = distance * pi;
    const double b = a * 0.25;
    return static_cast<float>(sinc_series(b * b) * sinc_series(a * a));
  }
  if (d == 0.0f) return 1.0f;
  // In the loop below u - j stays in [-4, 4), so this cut applies only to other distances.
  if (std::fabs(distance) > lobes) return 0.0f;
  // sinc(d) sinc(d / 4) = 4 sin(pi d) sin(pi d / 4) / (pi d)^2
  const double a = distance * pi;
  auto s1 = approximation::sine(static_cast<float>(a));
  if (!s1) return fail(s1.error());
  auto s2 = approximation::sine(static_cast<float>(a * 0.25));
  if (!s2) return fail(s2.error());
  const auto numerator = static_cast<double>((*s1 * 4.0f) * *s2);
  return static_cast<float>(numerator / pi / pi / distance / distance);
}

}  // namespace

Result<std::vector<float>, SignalError> resample_with_kernel(std::span<const float> samples, std::uint8_t boundary,
                                                             std::uint8_t kernel, float ratio) {
  const std::size_t n = samples.size();
  // !(ratio > 0) also rejects a NaN ratio, since every comparison with NaN is false.
  if (n > legacy_length || !(ratio > 0.0f) || !std::isfinite(ratio) ||
      !std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    return fail(SignalError{"resampling requires finite samples and a positive finite ratio within the legacy range"});
  }
  // The boundary and kernel policies do not apply to this copy.
  if (ratio == 1.0f) return std::vector<float>(samples.begin(), samples.end());

  // Rounded in float: n = 100 and ratio 0.5 give 50. n = 1 and ratio 0.4 give 0, which returns an
  // empty vector below.
  const float output_length = std::round(static_cast<float>(n) * ratio);
  if (std::isinf(output_length) || output_length > 2147483647.0f) {
    return fail(SignalError{"resampling output exceeds the legacy range"});
  }
  const auto m = static_cast<std::size_t>(output_length);
  std::vector<float> out;
  if (m == 0) return out;
  try {
    out.assign(m, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"filter allocation failed"});
  }

  // Going down in rate, read the low-passed signal with the filter's delay
  // removed; going up, the samples themselves.
  std::vector<float> filtered;
  std::span<const float> source = samples;
  if (ratio < 1.0f) {
    auto taps = filtering::fir(anti_alias_taps, false, Window::Hamming, ratio);
    if (!taps) return fail(taps.error());
    auto convolved = filtering::convolve(samples, *taps);
    if (!convolved) return fail(convolved.error());
    filtered = std::move(*convolved);
    // Takes n samples starting 16 in, so source has the same length and indexing as samples.
    source = std::span<const float>(filtered).subspan(anti_alias_delay, n);
  }

  // Any boundary code other than 1 behaves like 0.
  const bool skip_first = boundary == 1;
  const auto count = static_cast<std::int64_t>(n);
  for (std::size_t k = 0; k < m; ++k) {
    // With ratio 2, k = 3 gives t = 1.5, i0 = 1 and u = 0.5, so the taps read indices -2 to 5.
    // Those outside [0, n) are skipped.
    const float t = static_cast<float>(k) / ratio;  // position in input samples
    const float base = std::floor(t);
    if (base > 2147483647.0f) return fail(SignalError{"resampling index exceeds the legacy range"});
    const auto i0 = static_cast<std::int64_t>(base);
    const float u = t - base;
    // out[k] = sum_{j=-3}^{4} weight(u - j) * source[i0 + j], over indices in range
    float value = 0.0f;
    for (int j = 1 - lobes; j <= lobes; ++j) {
      const std::int64_t index = i0 + j;
      // Skipped taps simply drop out; the remaining weights are not rescaled.
      if (index < 0 || index >= count || (skip_first && index == 0)) continue;
      auto weight = lanczos_weight(u - static_cast<float>(j), kernel);
      if (!weight) return fail(weight.error());
      value = value + *weight * source[static_cast<std::size_t>(index)];
    }
    out[k] = value;
  }
  return out;
}

}  // namespace talvo::signal::resampling
