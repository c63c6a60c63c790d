/*
 * Builds per-filter weight rows over a magnitude spectrum and applies them. empty makes the zeroed
 * shape with full ranges; mel fills triangular rows and narrows each range to its nonzero bins,
 * while plp fills every bin and keeps the full range. apply sums each row over its range and
 * compresses the sum with a logarithm (mel) or a 0.33 power (PLP), failing on any non-finite
 * value.
 */
#include "signal/src/filterbank.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "signal/src/approximation.h"
#include "signal/src/frequency.h"

namespace talvo::signal {
namespace {

constexpr std::uint64_t legacy_count = 2147483647;
constexpr SignalError allocation_failed{"filterbank allocation failed"};
constexpr SignalError not_finite{"filterbank scalar is not finite"};

// asinh through log1p, in a form that stays accurate for small |x|.
double inverse_hyperbolic_sine(double x) {
  // Zero returns exactly 0, which also keeps 1 / magnitude from being taken.
  if (x == 0.0) return 0.0;
  const double magnitude = std::fabs(x);
  const double reciprocal = 1.0 / magnitude;
  // The argument equals m + sqrt(m^2 + 1) - 1, so log1p gives log(m + sqrt(m^2 + 1)) without
  // cancellation for small m.
  const double value = std::log1p(magnitude + magnitude / (std::hypot(1.0, reciprocal) + reciprocal));
  return std::copysign(value, x);
}

// Bin coordinate of a frequency: its position on the spectrum, warped.
Result<double, SignalError> bin_coordinate(float hz, float bins, float nyquist, float warp) {
  // Computed in float and widened; for 1000 Hz, 256 bins, a Nyquist of 8000 and warp 1, beta is
  // 32. Only an infinite or NaN result fails.
  const double beta = static_cast<double>(((hz * bins) / nyquist) * warp);
  if (!std::isfinite(beta)) return fail(SignalError{"mel filterbank bin coordinate overflow"});
  return beta;
}

// The critical-band masking curve of PLP at distance d (Bark) below the
// filter centre.
Result<float, SignalError> masking(float d) {
  // The curve rises from 10^-2 at d = -1.3, is flat at 1 on [-0.5, 0.5], and falls to 10^-2 at d =
  // 2.5; outside that interval, or for NaN, it is 0.
  if (d > 2.5f || std::isnan(d) || static_cast<double>(d) < -1.3) return 0.0f;
  if (d < -0.5f) return approximation::power(10.0f, static_cast<float>((static_cast<double>(d) + 0.5) * 2.5));
  if (d <= 0.5f) return 1.0f;
  return approximation::power(10.0f, 0.5f - d);
}

// Equal-loudness weight of a centre frequency F (hertz):
// E = (F^2 + 1.44e6) F^4 / ((F^2 + 1.6e5)^2 (F^2 + 9.61e6)).
Result<float, SignalError> equal_loudness(float centre_hz) {
  // The squares are taken in float and the rest of the curve in double. The double result passes
  // through frequency::narrow, whose error is returned as is.
  const float s2 = centre_hz * centre_hz;
  const float s4 = s2 * s2;
  const auto a = static_cast<double>(s2);
  const auto b = static_cast<double>(s4);
  const double t = a + 160000.0;
  const double y = (b / t) / t;
  return frequency::narrow(((a + 1440000.0) * y) / (a + 9610000.0));
}

}  // namespace

Result<FilterBank, SignalError> FilterBank::empty(std::uint64_t bins, std::uint64_t filters, float nyquist) {
  // Zero bins or filters pass here; mel rejects them itself.
  if (bins > legacy_count || filters > legacy_count) return fail(SignalError{"invalid filterbank dimensions"});
  FilterBank bank;
  try {
    bank.weights.assign(filters, std::vector<float>(bins, 0.0f));
    bank.ranges.assign(filters, {0, bins});
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  bank.bins = bins;
  bank.nyquist = nyquist;
  return bank;
}

Result<FilterBank, SignalError> FilterBank::mel(std::uint64_t bins, std::uint64_t filters,
                                                const MelBandOptions& options, float nyquist) {
  const float low = options.low_hz;
  const float high = options.high_hz;
  const float warp = options.warp;
  const float bandwidth = options.minimum_bandwidth_hz;
  if (bins == 0 || !std::isfinite(nyquist) || !(nyquist > 0.0f) || filters == 0 || !std::isfinite(low) ||
      !std::isfinite(high) || !std::isfinite(warp) || !std::isfinite(bandwidth) || low < 0.0f || low > high ||
      warp <= 0.0f || bandwidth < 0.0f) {
    return fail(SignalError{"invalid mel filterbank frequency bounds, scale, or width"});
  }
  auto made = empty(bins, filters, nyquist);
  if (!made) return fail(made.error());
  FilterBank bank = std::move(*made);
  auto edges_or = frequency::mel_space(filters, low, high);
  if (!edges_or) return fail(edges_or.error());
  // The loop reads p[0] to p[filters], one edge beyond the last centre.
  const std::vector<float>& p = *edges_or;

  const auto bins_float = static_cast<float>(bins);
  const auto bins_double = static_cast<double>(bins);
  for (std::uint64_t i = 0; i < filters; ++i) {
    const float centre = p[i];
    float upper = p[i + 1];
    float lower = i == 0 ? 0.0f : p[i - 1];
    // Widen narrow filters to the minimum half-width on both sides, never
    // below 0 Hz.
    if (lower > centre - bandwidth) lower = centre - bandwidth > 0.0f ? centre - bandwidth : 0.0f;
    upper = std::max(bandwidth + centre, p[i + 1]);

    auto beta_upper = bin_coordinate(upper, bins_float, nyquist, warp);
    if (!beta_upper) return fail(beta_upper.error());
    auto beta_centre = bin_coordinate(centre, bins_float, nyquist, warp);
    if (!beta_centre) return fail(beta_centre.error());
    auto beta_lower = bin_coordinate(lower, bins_float, nyquist, warp);
    if (!beta_lower) return fail(beta_lower.error());

    // Every filter covers at least one bin: hi >= 1 and m <= hi - 1.
    const double hi_coordinate = std::clamp(std::ceil(*beta_upper), 1.0, bins_double);
    const double m_coordinate = std::clamp(std::round(*beta_centre), 0.0, hi_coordinate - 1.0);
    const double lo_coordinate =
        i == 0 ? 0.0 : std::clamp(std::floor(*beta_lower), 0.0, std::max(m_coordinate - 1.0, 0.0));
    const auto hi = static_cast<std::size_t>(hi_coordinate);
    const auto m = static_cast<std::size_t>(m_coordinate);
    const auto lo = static_cast<std::size_t>(lo_coordinate);

    bank.ranges[i] = {lo, hi};
    std::vector<float>& row = bank.weights[i];
    // Rising side ends at 1 in bin m - 1; the falling side starts at 1 in
    // bin m, so a filter with m > lo has a flat top two bins wide.
    const auto rise = static_cast<float>(m - lo);
    // With lo = 4 and m = 8, bins 4 to 7 get 0.25, 0.5, 0.75 and 1; when m == lo there is no
    // rising side.
    for (std::size_t k = 0; k < m - lo; ++k) row[lo + k] = static_cast<float>(k + 1) / rise;
    const auto fall = static_cast<float>(hi - m);
    // Since m <= hi - 1, fall is at least 1 and never divides by zero; with m = 8 and hi = 11,
    // bins 8, 9 and 10 get 1, 2/3 and 1/3.
    for (std::size_t k = 0; k < hi - m; ++k) row[m + k] = 1.0f - static_cast<float>(k) / fall;
  }
  return bank;
}

Result<FilterBank, SignalError> FilterBank::plp(std::uint64_t bins, std::uint64_t filters, float nyquist) {
  // A non-finite Nyquist is rejected only when the bank has both bins and filters.
  if (!std::isfinite(nyquist) && bins > 0 && filters > 0) return fail(SignalError{"invalid PLP Nyquist frequency"});
  auto made = empty(bins, filters, nyquist);
  if (!made) return fail(made.error());
  FilterBank bank = std::move(*made);

  const auto bins_float = static_cast<float>(bins);
  for (std::uint64_t k = 0; k < filters; ++k) {
    // Filter k is centred at k Bark, so filter 0 sits at 0 Hz.
    const auto centre_bark = static_cast<float>(k);
    // Bark to hertz: f = 600 sinh(z / 6)
    auto centre_hz = frequency::narrow(600.0 * std::sinh(static_cast<double>(centre_bark) / 6.0));
    if (!centre_hz) return fail(centre_hz.error());
    auto loudness = equal_loudness(*centre_hz);
    if (!loudness) return fail(loudness.error());
    std::vector<float>& row = bank.weights[k];
    for (std::uint64_t i = 0; i < bins; ++i) {
      // Hertz to Bark: z = 6 asinh(f / 600)
      const float hz = (static_cast<float>(i) / bins_float) * nyquist;
      auto bark = frequency::narrow(6.0 * inverse_hyperbolic_sine(static_cast<double>(hz) / 600.0));
      if (!bark) return fail(bark.error());
      // d is positive for bins below the centre, where the masking curve falls off more slowly.
      const float d = centre_bark - *bark;
      auto w = masking(d);
      if (!w) return fail(w.error());
      const float weight = *w * *loudness;
      if (!std::isfinite(weight)) return fail(not_finite);
      // Every bin gets a weight, and the range stays [0, bins), so apply reads the whole spectrum
      // for PLP rows.
      row[i] = weight;
    }
  }
  return bank;
}

Result<std::vector<float>, SignalError> FilterBank::apply(std::span<const float> spectrum, bool plp) const {
  // A length mismatch fails even for a bank with no filters.
  if (spectrum.size() != bins) return fail(SignalError{"filterbank spectrum shape differs"});
  std::vector<float> out;
  if (weights.empty()) return out;
  try {
    out.reserve(weights.size());
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  for (std::size_t f = 0; f < weights.size(); ++f) {
    const std::vector<float>& row = weights[f];
    const auto [start, end] = ranges[f];
    // s = sum_{i in [start, end)} row[i] * spectrum[i], in ascending i
    float s = 0.0f;
    for (std::size_t i = start; i < end; ++i) {
      // Only bins inside some filter's range are checked, so a non-finite value outside every
      // range passes.
      if (!std::isfinite(spectrum[i])) return fail(SignalError{"active filterbank spectrum is not finite"});
      s = s + row[i] * spectrum[i];
    }
    float value;
    if (plp) {
      // A negative sum makes pow return NaN, which the finiteness check below rejects.
      value = static_cast<float>(std::pow(static_cast<double>(s), 0.33));
    } else {
      // The tiny offset keeps an empty band's logarithm finite.
      auto log = approximation::logarithm(static_cast<float>(static_cast<double>(s) + 1e-15));
      if (!log) return fail(log.error());
      value = *log;
    }
    // The logarithm path can still fail here when the sum overflowed to infinity.
    if (!std::isfinite(value)) return fail(not_finite);
    out.push_back(value);
  }
  return out;
}

}  // namespace talvo::signal
