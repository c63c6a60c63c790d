// Fast 32-bit float approximations of the exponential, natural logarithm,
// power, sine and cosine, built on the bit layout of IEEE single floats.
//
// They replace the mathematics library in the per-frame loops of feature
// extraction and in the resampling kernel. Their results feed features, so
// every constant and every rounding step is fixed: one 32-bit operation per
// written step, in written order. Instead of producing an infinity or a value
// made from an out-of-range integer conversion, each reports a SignalError.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal::approximation {

// Approximately e^x.
Result<float, SignalError> exponential(float x);
// Approximately ln x, for x positive and finite (subnormals included).
Result<float, SignalError> logarithm(float x);
// Approximately x^p, for x positive and finite.
Result<float, SignalError> power(float x, float p);
// Approximately sin x (radians).
Result<float, SignalError> sine(float x);
// Approximately cos x (radians): the sine a quarter turn further on.
Result<float, SignalError> cosine(float x);

}  // namespace talvo::signal::approximation
