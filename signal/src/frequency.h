// Frequency scales: mel spacing of filter edges in hertz, and the checked
// narrowing of a 64-bit frequency conversion to a 32-bit float that the
// filterbanks share.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal::frequency {

// `count` + 1 frequencies (hertz) equally spaced on the mel scale
// m = 1125 ln(1 + f / 700) from `low_hz` to `high_hz`, through the fast
// logarithm and exponential.
Result<std::vector<float>, SignalError> mel_space(std::uint64_t count, float low_hz, float high_hz);

// A frequency computed in 64 bits, rounded to 32: a non-finite value fails
// with "frequency conversion is not finite", one that overflows the float
// range with "frequency conversion exceeds scalar range".
Result<float, SignalError> narrow(double value);

}  // namespace talvo::signal::frequency
