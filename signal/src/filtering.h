// Windowed FIR filters designed by frequency sampling, and full linear
// convolution. The cutoff is a fraction of the Nyquist frequency (0 to 1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "signal/src/window.h"

namespace talvo::signal::filtering {

// `length` taps of a low-pass (or high-pass) filter with its edge at
// `cutoff` x Nyquist, centred and tapered by `window`.
Result<std::vector<float>, SignalError> fir(std::uint64_t length, bool highpass, Window window, float cutoff);

// y[n] = sum_j filter[j] signal[n - j]: signal + filter - 1 values, or none
// when either input is empty.
Result<std::vector<float>, SignalError> convolve(std::span<const float> signal, std::span<const float> filter);

}  // namespace talvo::signal::filtering
