// Sample-rate change by a ratio (output rate / input rate) with a Lanczos
// kernel of four lobes, sinc(d) sinc(d / 4) on |d| <= 4. Going down in rate,
// a 32-tap Hamming low-pass at the new Nyquist frequency runs first.
//
// Policies, as unsigned 8-bit codes:
// - boundary 0 uses every input sample in range; 1 leaves the first input
//   sample out of every sum.
// - kernel 0 evaluates distances within 0.001 of zero by a Taylor series of
//   the weight; 1 uses the closed form everywhere (weight 1 at distance 0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal::resampling {

// round(n x ratio) samples; a ratio of exactly 1 returns a copy.
Result<std::vector<float>, SignalError> resample_with_kernel(std::span<const float> samples, std::uint8_t boundary,
                                                             std::uint8_t kernel, float ratio);

}  // namespace talvo::signal::resampling
