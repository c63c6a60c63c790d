// Analysis windows of seven kinds as lists of 32-bit floats. Hann and Hamming
// are symmetric (both ends equal); Blackman, the two four-term sums and the
// sine window are periodic (period N). Values are computed in 64 bits with the
// mathematics library and rounded once, or, on request, with the fast
// approximations.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal {

enum class Window : std::uint8_t {
  Rectangular = 0,
  Hann = 1,
  Hamming = 2,
  Blackman = 3,  // periodic
  BlackmanHarris = 4,
  BlackmanNuttall = 5,
  Sine = 6,
};

namespace window {

// `length` values of window `kind`; `approximate` selects the fast sine and
// cosine (Blackman always uses the mathematics library).
Result<std::vector<float>, SignalError> generate_with(Window kind, std::uint64_t length, bool approximate);

// One value of a0 - a1 cos(2 pi n / N) + a2 cos(4 pi n / N) - a3 cos(6 pi n / N),
// each coefficient first rounded to a 32-bit float.
Result<float, SignalError> cosine_terms(std::uint64_t index, std::uint64_t length,
                                        const std::array<double, 4>& coefficients, bool approximate);

}  // namespace window
}  // namespace talvo::signal
