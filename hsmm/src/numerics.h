// The two lookup tables behind the fast log-domain arithmetic (scalar.h).
// Constant data, generated once by hsmm/tools/generate_numerics.py:
//
//   LOG_ADD_COEFFICIENTS[i]     = ln(1 + e^(-0.001 i))
//   EXPONENTIAL_COEFFICIENTS[i] = e^(-0.002 i)
//
// each computed in 64-bit floats, rounded to 8 significant decimal digits and
// then to the nearest 32-bit float. The lookups never read beyond entry 6909
// (log-add) and 6949 (exponential); the tables hold 7000 entries all the same.
#pragma once

#include <array>
#include <cstddef>

namespace talvo::hsmm {

inline constexpr std::size_t COEFFICIENT_COUNT = 7000;

extern const std::array<float, COEFFICIENT_COUNT> LOG_ADD_COEFFICIENTS;
extern const std::array<float, COEFFICIENT_COUNT> EXPONENTIAL_COEFFICIENTS;

}  // namespace talvo::hsmm
