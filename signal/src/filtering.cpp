#include "signal/src/filtering.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "signal/src/fourier.h"

namespace talvo::signal::filtering {
namespace {

constexpr std::uint64_t legacy_length = 2147483647;
constexpr SignalError allocation_failed{"filter allocation failed"};

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

Result<std::vector<float>, SignalError> fir(std::uint64_t length, bool highpass, Window window, float cutoff) {
  const std::uint64_t n = length;
  if (n < 2 || n > legacy_length) return fail(SignalError{"FIR length must be at least two within the legacy range"});
  const float f = cutoff * 0.5f;  // cycles per sample
  if (!std::isfinite(f) || f > 0.5f || f < 0.0f) {
    return fail(SignalError{"FIR cutoffs must be finite and ordered in zero to one half"});
  }
  // The edge position in bins, its whole bins below and above, and the
  // fraction of the bin it cuts.
  const float x = f * static_cast<float>(n);
  const auto below = static_cast<std::size_t>(std::floor(x));
  const auto above = static_cast<std::size_t>(std::ceil(x));
  const float fraction = std::fmod(x, 1.0f);

  std::vector<float> response;
  try {
    response.assign(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  const std::size_t half = n / 2;
  if (!highpass) {
    for (std::size_t i = 0; i <= below; ++i) response[i] = 1.0f;
    // At a whole-number edge, above == below and that bin is stopped.
    response[above] = fraction;
  } else {
    if (below < half) {
      for (std::size_t i = below + 1; i <= half; ++i) response[i] = 1.0f;
    }
    response[below] = 1.0f - fraction;
  }
  if (n % 2 == 0) response[half] = response[half - 1];
  // A real impulse response needs a Hermitian-symmetric spectrum.
  for (std::size_t i = half + 1; i < n; ++i) response[i] = response[n - i];

  auto impulse = fourier::inverse_dft(n, response, std::nullopt);
  if (!impulse) return fail(impulse.error());
  std::vector<Complex>& h = *impulse;
  // Centre the impulse: rotate right by half.
  std::rotate(h.begin(), h.end() - static_cast<std::ptrdiff_t>(half), h.end());
  auto taper = window::generate_with(window, n, false);
  if (!taper) return fail(taper.error());
  std::vector<float> taps(n);
  for (std::size_t i = 0; i < n; ++i) taps[i] = h[i].real() * (*taper)[i];
  return taps;
}

Result<std::vector<float>, SignalError> convolve(std::span<const float> signal, std::span<const float> filter) {
  if (!all_finite(signal) || !all_finite(filter)) return fail(SignalError{"convolution inputs must be finite"});
  std::vector<float> out;
  if (signal.empty() || filter.empty()) return out;
  const std::size_t nx = signal.size();
  const std::size_t nh = filter.size();
  if (nx + nh - 1 > legacy_length) return fail(SignalError{"convolution length exceeds the legacy range"});
  try {
    out.assign(nx + nh - 1, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed);
  }
  for (std::size_t n = 0; n < out.size(); ++n) {
    // y[n] = sum_{j = max(0, n - nx + 1)}^{min(n, nh - 1)} filter[j] * signal[n - j], ascending j
    const std::size_t first = n + 1 > nx ? n + 1 - nx : 0;
    const std::size_t last = std::min(n, nh - 1);
    float y = 0.0f;
    for (std::size_t j = first; j <= last; ++j) y = (filter[j] * signal[n - j]) + y;
    out[n] = y;
  }
  return out;
}

}  // namespace talvo::signal::filtering
