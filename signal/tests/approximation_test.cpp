/*
 * Checks the fast exponential, logarithm, power, sine and cosine. The tests cover exact results at
 * zero exponents, spot values and sweeps within fixed tolerances of the standard library, and
 * clamping of tiny results. They also check the exact failure message for each out-of-range input,
 * and that cosine matches sine a float quarter-turn later, bit for bit.
 */
#include "signal/src/approximation.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal::approximation {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Approximation, ExponentialOfZeroIsExactlyOne) {
  // v = (121.274055 + 27.728024 / 4.8425255) * 2^23 = 1065353216, the bits of 1.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*exponential(0.0f)), 0x3F800000u);
  // power with exponent 0 must give exactly 1 for every positive base, from 1e-30 to 1000.
  for (float x : {1e-30f, 0.5f, 2.0f, 1000.0f}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*power(x, 0.0f)), 0x3F800000u) << x;
  }
}

TEST(Approximation, SpotValues) {
  struct Row {
    const char* name;
    Result<float, SignalError> value;
    double expected;
    double tolerance;
  };
  // Every call runs when the table is built. Each row must succeed before its value is compared.
  const std::vector<Row> rows = {
      {"exp 1", exponential(1.0f), 2.71829, 1e-4},
      {"exp -2", exponential(-2.0f), std::exp(-2.0), 1e-4},
      {"log 1", logarithm(1.0f), 0.0, 1e-4},
      {"log e", logarithm(2.7182817f), 1.0, 1e-4},
      {"log smallest normal", logarithm(1.17549435e-38f), std::log(1.17549435e-38), 1e-3},
      {"pow 10^0.5", power(10.0f, 0.5f), std::sqrt(10.0), 1e-3},
      {"sin 0", sine(0.0f), 0.0, 1e-6},
      {"sin 1", sine(1.0f), 0.841479, 1e-5},
      {"sin -1", sine(-1.0f), -0.841479, 1e-5},
      {"cos 1", cosine(1.0f), 0.540295, 1e-5},
      {"cos -pi/2", cosine(-std::numbers::pi_v<float> / 2), 0.0, 1e-5},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.value.ok()) << row.name;
    EXPECT_NEAR(*row.value, row.expected, row.tolerance) << row.name;
  }
}

TEST(Approximation, SubnormalLogarithmIsAcceptedThoughCoarse) {
  // The bit trick reads a subnormal's bits as a tiny normal number: accepted,
  // finite and below the logarithm of the smallest normal float.
  auto tiny = logarithm(1e-40f);
  ASSERT_TRUE(tiny.ok());
  EXPECT_LT(*tiny, -87.0f);
}

// -1000 does not fail but gives a positive value below the smallest normal float.
TEST(Approximation, VeryNegativeExponentClampsInsteadOfFailing) {
  auto tiny = exponential(-1000.0f);
  ASSERT_TRUE(tiny.ok());
  EXPECT_GT(*tiny, 0.0f);
  EXPECT_LT(*tiny, 1.2e-38f);
}

TEST(Approximation, StaysCloseToTheMathematicsLibrary) {
  // Not exact by design: these bound the approximation error, so a wrong
  // constant shows up as a large deviation.
  for (float x = -20.0f; x <= 20.0f; x += 0.01f) {
    ASSERT_NEAR(*sine(x), std::sin(x), 2e-3) << x;
    ASSERT_NEAR(*cosine(x), std::cos(x), 2e-3) << x;
  }
  for (float x = 1e-6f; x < 1e6f; x *= 1.1f) {
    // The tolerance grows with |ln x| beyond 1, so at x near 1e6 it is about 2e-4 x 13.8 = 2.8e-3.
    ASSERT_NEAR(*logarithm(x), std::log(x), 2e-4 * std::max(1.0, std::fabs(std::log(static_cast<double>(x))))) << x;
  }
  for (float x = -80.0f; x < 80.0f; x += 0.1f) {
    // Compared as a ratio, so the bound is relative across the whole range up to e^80.
    ASSERT_NEAR(*exponential(x) / std::exp(x), 1.0, 1e-4) << x;
  }
}

TEST(Approximation, RefusesValuesOutsideTheirRange) {
  const std::string exponent = "approximate exponential exceeds the legacy range";
  const std::string log = "approximate logarithm requires a positive finite value";
  const std::string angle = "approximate sine angle exceeds the legacy range";
  struct Row {
    const char* name;
    Result<float, SignalError> value;
    std::string message;
  };
  // power fails with the logarithm message for a zero base, even 0^0, and with the exponential
  // message when the result would be 10^40.
  const std::vector<Row> rows = {
      {"exp 89", exponential(89.0f), exponent},
      {"exp inf", exponential(inf), exponent},
      {"exp nan", exponential(nan), exponent},
      {"log 0", logarithm(0.0f), log},
      {"log -0", logarithm(-0.0f), log},
      {"log -1", logarithm(-1.0f), log},
      {"log inf", logarithm(inf), log},
      {"log nan", logarithm(nan), log},
      {"pow 0", power(0.0f, 2.0f), log},
      {"pow 0^0", power(0.0f, 0.0f), log},
      {"pow 10^40", power(10.0f, 40.0f), exponent},
      {"sin 3e10", sine(3.0e10f), angle},
      {"sin -3e10", sine(-3.0e10f), angle},
      {"sin inf", sine(inf), angle},
      {"cos 3e10", cosine(3.0e10f), angle},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.value.ok()) << row.name;
    EXPECT_EQ(row.value.error().message, row.message) << row.name;
  }
}

TEST(Approximation, CosineIsTheSineAQuarterTurnOn) {
  for (float x : {-5.0f, -0.3f, 0.0f, 1.0f, 100.0f, 1.3e10f, 1.35e10f, 1.4e10f}) {
    auto c = cosine(x);
    auto s = sine(x + 1.5707964f);
    // Success or failure must agree before values are compared; values are compared only when both
    // succeed.
    ASSERT_EQ(c.ok(), s.ok()) << x;
    if (c.ok()) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*c), std::bit_cast<std::uint32_t>(*s)) << x;
    }
  }
}

}  // namespace
}  // namespace talvo::signal::approximation
