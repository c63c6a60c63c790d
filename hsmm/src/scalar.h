// Fast log-domain arithmetic on 32-bit floats: probabilities are kept as
// natural logarithms, added with `Scalar::log_add` and turned back with the
// exponentials, millions of times per utterance. The results feed likelihoods,
// alignments and trained models, so every constant, comparison and operation
// order below is fixed: each 32-bit step is one rounded single-precision
// operation, and the steps marked 64-bit widen their operands exactly first.
// Everything is inline: these sit in the innermost loops of the searches.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "hsmm/src/numerics.h"

namespace talvo::hsmm {

// The log-domain zero: the 32-bit float nearest to -1e15 (-999999986991104).
// It marks an impossible event; adding a table value to it changes nothing.
inline constexpr float LOG_ZERO = -1e15f;

// 2^p for p not a NaN and below 128, from the bit pattern of a rational
// approximation of the fractional part.
inline float fast_pow2(float p) {
  const float offset = p < 0.0f ? 1.0f : 0.0f;
  const float u = p > -126.0f ? p : -126.0f;
  const std::int32_t w = static_cast<std::int32_t>(u);  // |u| <= 128: fits
  const float z = (u - static_cast<float>(w)) + offset;
  const float v = (((u + 121.274055f) + (27.728024f / (4.8425255f - z))) + (-1.4901291f * z)) * 8388608.0f;
  // Truncate into the unsigned 32-bit range: negative or NaN gives 0, 2^32 and
  // above the largest pattern.
  std::uint32_t b = 0;
  if (v >= 4294967296.0f) {
    b = std::numeric_limits<std::uint32_t>::max();
  } else if (v > 0.0f) {
    b = static_cast<std::uint32_t>(v);
  }
  return std::bit_cast<float>(b);
}

// e^x for any x: +inf once x * log2(e) reaches 128, about 1.1755178e-38 (never
// 0) far below.
inline float fast_exp(float x) {
  if (std::isnan(x)) return x;
  const float p = x * 1.442695f;
  if (p >= 128.0f) return std::numeric_limits<float>::infinity();
  return fast_pow2(p);
}

// log2 x for positive x, defined for every bit pattern: the exponent from the
// pattern read as an integer, corrected by a rational term in the significand
// m scaled into [0.5, 1).
inline float fast_log2(float x) {
  const std::uint32_t n = std::bit_cast<std::uint32_t>(x);
  const float m = std::bit_cast<float>((n & 0x007FFFFFu) | 0x3F000000u);
  const float y = static_cast<float>(n);
  return (((y * 0x1p-23f) + (-124.22552f)) + (-1.4980303f * m)) + (-1.72588f / (m + 0.35208872f));
}

inline float fast_log(float x) { return fast_log2(x) * 0.6931472f; }

// The table indices of the log-sum and of the negative exponential are the
// 64-bit quotients d / 0.001 and x / -0.002 truncated. For every 32-bit d in
// [0, 6.91] and x in [-13.9, 0] the products d x 1000 and x x -500 truncate to
// the same index (the tests check each step of the index), and a product
// costs a fraction of a division in the dependency chain of a log-sum.
inline constexpr double LOG_ADD_STEPS_PER_UNIT = 1000.0;       // 1 / 0.001
inline constexpr double EXPONENTIAL_STEPS_PER_UNIT = -500.0;   // 1 / -0.002
// The largest 32-bit float not above the 64-bit 6.91: a 32-bit difference is
// above 6.91 exactly when it is above this.
inline constexpr float LOG_ADD_REACH = 6.9099998f;

struct Scalar {
  // ln(e^a + e^b): the larger argument plus ln(1 + e^-(difference)) from the
  // table in steps of 0.001; a difference above 6.91 adds nothing.
  static float log_add(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    const float hi = a > b ? a : b;
    const float lo = a > b ? b : a;
    const float d = hi - lo;
    // Infinite or NaN difference: one argument infinite, or both infinite alike.
    if (!std::isfinite(d)) return hi;
    const double wide = static_cast<double>(d);
    if (wide > 6.91) return hi;
    const auto i = static_cast<std::size_t>(wide * LOG_ADD_STEPS_PER_UNIT);
    return hi + LOG_ADD_COEFFICIENTS[i];
  }

  // e^x for x <= 0 from the table in steps of 0.002; 1.0 for every x >= 0 and
  // 0.0 below -13.9.
  static float negative_exponential(float x) {
    if (std::isnan(x)) return x;
    const double wide = static_cast<double>(x);
    if (wide < -13.9) return 0.0f;
    if (x >= 0.0f) return 1.0f;
    const auto i = static_cast<std::size_t>(wide * EXPONENTIAL_STEPS_PER_UNIT);
    return EXPONENTIAL_COEFFICIENTS[i];
  }

  // e^x for any x: the table for negative arguments, fast_exp otherwise.
  static float exponential(float x) {
    if (x >= 0.0f) return fast_exp(x);
    return negative_exponential(x);
  }
};

}  // namespace talvo::hsmm
