/*
 * Converts a hertz range to points spaced evenly in mel and back to hertz. to_mel maps each bound
 * to mel through the fast logarithm. mel_space steps linearly between the two mel values and maps
 * each step back through the fast exponential. narrow rounds every 64-bit result to a float and
 * fails when the result is not finite or overflows. Errors from the approximations are passed up
 * unchanged.
 */
#include "signal/src/frequency.h"

#include <cmath>
#include <new>

#include "signal/src/approximation.h"

namespace talvo::signal::frequency {
namespace {

constexpr double mel_scale = 1125.0;       // mels per natural-log unit
constexpr double mel_corner_hz = 700.0;    // where the mel scale bends
constexpr float mel_scale_float = 1125.0f;

Result<float, SignalError> to_mel(float hz) {
  // u = hz / 700 + 1, so 700 Hz gives u = 2 and about 1125 x 0.693 = 779.8 mel. A bound at or
  // below -700 Hz gives u <= 0, which the logarithm refuses.
  const auto u = static_cast<float>(static_cast<double>(hz) / mel_corner_hz + 1.0);
  auto log = approximation::logarithm(u);
  if (!log) return fail(log.error());
  return narrow(static_cast<double>(*log) * mel_scale);
}

}  // namespace

Result<float, SignalError> narrow(double value) {
  if (!std::isfinite(value)) return fail(SignalError{"frequency conversion is not finite"});
  const auto rounded = static_cast<float>(value);
  if (!std::isfinite(rounded)) return fail(SignalError{"frequency conversion exceeds scalar range"});
  return rounded;
}

Result<std::vector<float>, SignalError> mel_space(std::uint64_t count, float low_hz, float high_hz) {
  // Written so that a bound that is not a number passes here and fails in
  // the logarithm below.
  if (count < 1 || count > 2147483646 || low_hz > high_hz) {
    return fail(SignalError{"mel spacing requires ordered bounds and positive bounded intervals"});
  }
  auto low_mel = to_mel(low_hz);
  if (!low_mel) return fail(low_mel.error());
  auto high_mel = to_mel(high_hz);
  if (!high_mel) return fail(high_mel.error());

  std::vector<float> edges;
  try {
    // count is at most 2147483646, so count + 1 edges stay within the signed 32-bit range.
    edges.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    return fail(SignalError{"mel spacing allocation failed"});
  }
  const float span = *high_mel - *low_mel;
  const auto intervals = static_cast<float>(count);
  // Runs count + 1 times, so both bounds are produced, recomputed through the exponential. With
  // count 2, 0 Hz and 700 Hz, i = 1 gives t = 389.9 / 1125 = 0.3466, e about 1.414, and an edge of
  // about 290 Hz.
  for (std::uint64_t i = 0; i <= count; ++i) {
    // f = 700 (e^(mel / 1125) - 1), mel stepped evenly from low to high
    const float t = ((static_cast<float>(i) / intervals) * span + *low_mel) / mel_scale_float;
    auto e = approximation::exponential(t);
    if (!e) return fail(e.error());
    auto hz = narrow((static_cast<double>(*e) - 1.0) * mel_corner_hz);
    if (!hz) return fail(hz.error());
    edges.push_back(*hz);
  }
  return edges;
}

}  // namespace talvo::signal::frequency
