#include "signal/src/approximation.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace talvo::signal::approximation {
namespace {

constexpr SignalError exponential_range{"approximate exponential exceeds the legacy range"};
constexpr SignalError exponential_bits{"approximate exponential bit conversion exceeds the legacy range"};
constexpr SignalError exponential_overflow{"approximate exponential overflowed"};
constexpr SignalError logarithm_domain{"approximate logarithm requires a positive finite value"};
constexpr SignalError sine_range{"approximate sine angle exceeds the legacy range"};

constexpr float log2_e = 1.442695f;
constexpr float ln_2 = 0.6931472f;
constexpr float two_pi = 6.2831855f;
constexpr float inverse_two_pi = 0.15915494f;
constexpr float half_pi = 1.5707964f;
// 2^-23: scales the integer value of a float's bits into its exponent units.
constexpr float mantissa_unit = 1.1920928955078125e-7f;
constexpr std::uint32_t mantissa_mask = 0x007FFFFFu;
constexpr std::uint32_t half_exponent = 0x3F000000u;  // exponent of [0.5, 1)
constexpr std::uint32_t infinity_bits = 0x7F800000u;

bool positive_finite(float x) { return x > 0.0f && std::isfinite(x); }

// log2 x from the float's bits: the exponent from its integer value and a
// rational correction from the significand m in [0.5, 1).
float fast_log2(float x) {
  const std::uint32_t i = std::bit_cast<std::uint32_t>(x);
  const float m = std::bit_cast<float>((i & mantissa_mask) | half_exponent);
  return (-1.72588f / (m + 0.35208872f)) +
         ((-1.4980303f * m) + ((static_cast<float>(i) * mantissa_unit) + (-124.22552f)));
}

// 2^y by building the bit pattern directly; y finite and below 128. Inputs
// below -126 are clamped there, so the result never goes subnormal.
Result<float, SignalError> fast_power_of_two(float y) {
  const float offset = y < 0.0f ? 1.0f : 0.0f;
  const float u = y > -126.0f ? y : -126.0f;
  const auto whole = static_cast<std::int32_t>(u);
  const float z = (u - static_cast<float>(whole)) + offset;
  const float v = (((u + 121.274055f) + (27.728024f / (4.8425255f - z))) + (-1.4901291f * z)) * 8388608.0f;
  if (v < 0.0f || v >= 4294967296.0f || std::isnan(v)) return fail(exponential_bits);
  const auto bits = static_cast<std::uint32_t>(v);
  if ((bits & 0x7FFFFFFFu) >= infinity_bits) return fail(exponential_overflow);
  return std::bit_cast<float>(bits);
}

// sin t for |t| up to about pi: a parabola refined by an odd polynomial whose
// coefficients change sign with t.
float fast_sine_core(float t) {
  const float qp = ((-0.40528473f * t) * std::fabs(t)) + (1.2732395f * t);
  const float q2 = qp * qp;
  const bool negative = std::signbit(t);
  const float p = negative ? -0.20363937f : 0.20363937f;
  const float r = negative ? -0.015124941f : 0.015124941f;
  const float s = negative ? 0.00322259f : -0.00322259f;
  return ((((s * q2) + r) * q2 + p) * q2) + (0.78444487f * qp);
}

}  // namespace

Result<float, SignalError> exponential(float x) {
  const float y = x * log2_e;
  if (!std::isfinite(y) || y >= 128.0f) return fail(exponential_range);
  return fast_power_of_two(y);
}

Result<float, SignalError> logarithm(float x) {
  if (!positive_finite(x)) return fail(logarithm_domain);
  return fast_log2(x) * ln_2;
}

Result<float, SignalError> power(float x, float p) {
  if (!positive_finite(x)) return fail(logarithm_domain);
  const float y = p * fast_log2(x);
  if (!std::isfinite(y) || y >= 128.0f) return fail(exponential_range);
  return fast_power_of_two(y);
}

Result<float, SignalError> sine(float x) {
  const float turns = inverse_two_pi * x;
  if (!std::isfinite(turns) || turns < -2147483648.0f || turns >= 2147483648.0f) return fail(sine_range);
  const auto whole = static_cast<std::int32_t>(turns);
  const float half = x < 0.0f ? -0.5f : 0.5f;
  // Reduce to t = (n + 1/2) turns - x, where sin t = sin x and |t| <= pi.
  const float t = ((static_cast<float>(whole) + half) * two_pi) - x;
  return fast_sine_core(t);
}

Result<float, SignalError> cosine(float x) { return sine(x + half_pi); }

}  // namespace talvo::signal::approximation
