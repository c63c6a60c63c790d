/*
 * Tests `window::generate_with` for every `Window` kind in its exact and approximate modes, and
 * `window::cosine_terms` against the fast cosine from `approximation`. The expected values are
 * rebuilt in the same float and double steps as the generator, so bit-for-bit comparison holds.
 * The tests also cover lengths 0 and 1, the gap between the approximate and exact paths, and the
 * length limit.
 */
#include "signal/src/window.h"

#include "signal/src/approximation.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal {
namespace {

constexpr Window all_kinds[] = {Window::Rectangular,    Window::Hann,           Window::Hamming, Window::Blackman,
                                Window::BlackmanHarris, Window::BlackmanNuttall, Window::Sine};

// Compares bit patterns, so any difference in rounding or operation order fails.
void expect_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
        << "index " << i << ": " << std::hexfloat << actual[i] << " vs " << expected[i];
  }
}

TEST(Window, EmptyAndSinglePointForEveryKind) {
  for (Window kind : all_kinds) {
    for (bool approximate : {false, true}) {
      SCOPED_TRACE(static_cast<int>(kind));
      EXPECT_TRUE(window::generate_with(kind, 0, approximate)->empty());
      // A one-point window is exactly 1 for every kind, in both modes.
      expect_bits(*window::generate_with(kind, 1, approximate), {1.0f});
    }
  }
}

TEST(Window, SpotValues) {
  const double pi = std::numbers::pi;
  // Blackman's constants are the 32-bit floats of 0.42 and 0.08, widened.
  const double a = static_cast<double>(0.42f);
  const double b = static_cast<double>(0.08f);
  // `f` rounds a double to float. `w` rounds to float and widens back, which reproduces the 32-bit
  // constants inside double arithmetic.
  const auto f = [](double v) { return static_cast<float>(v); };
  const auto w = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  struct Row {
    const char* name;
    Window kind;
    std::uint64_t length;
    std::vector<float> expected;
  };
  // The expected expressions spell out the grouping and order of each addition, because the float
  // result depends on it. Blackman index 2 is exactly 1, since 0.42 + 0.5 + 0.08 is 1 before
  // rounding.
  const std::vector<Row> rows = {
      {"hann 5", Window::Hann, 5, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {"hamming 5", Window::Hamming, 5, {0.08f, 0.54f, 1.0f, 0.54f, 0.08f}},
      {"blackman 4", Window::Blackman, 4, {f(b + (-0.5 + a)), f((std::cos(pi) * b) + ((std::cos(pi / 2) * -0.5) + a)),
                                           1.0f, f((std::cos(3 * pi) * b) + ((std::cos(3 * pi / 2) * -0.5) + a))}},
      {"blackman-harris 2", Window::BlackmanHarris, 2,
       {f(((w(0.35875) - w(0.48829)) + w(0.14128)) - w(0.01168)),
        f(((w(0.35875) + w(0.48829)) + w(0.14128)) + w(0.01168))}},
      {"blackman-nuttall 2", Window::BlackmanNuttall, 2,
       {f(((w(0.3635819) - w(0.4891775)) + w(0.1365995)) - w(0.0106411)),
        f(((w(0.3635819) + w(0.4891775)) + w(0.1365995)) + w(0.0106411))}},
      {"sine 2", Window::Sine, 2, {f(std::sin(0.5 * (pi / 2))), f(std::sin(1.5 * (pi / 2)))}},
      {"rectangular 3", Window::Rectangular, 3, {1.0f, 1.0f, 1.0f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto values = window::generate_with(row.kind, row.length, false);
    ASSERT_TRUE(values.ok());
    expect_bits(*values, row.expected);
  }
  // Index 0 of Blackman is not 0 but the rounding residue of the constants.
  EXPECT_NEAR((*window::generate_with(Window::Blackman, 4, false))[0], -1.49e-8, 1e-10);
  // At index 0 the Blackman-Harris terms a0 − a1 + a2 − a3 come to about 6e-5 instead of
  // cancelling.
  EXPECT_NEAR((*window::generate_with(Window::BlackmanHarris, 8, false))[0], 6e-5, 1e-6);
}

TEST(Window, ApproximatePathFollowsTheExactOne) {
  for (Window kind : all_kinds) {
    auto exact = window::generate_with(kind, 400, false);
    auto fast = window::generate_with(kind, 400, true);
    ASSERT_TRUE(exact.ok() && fast.ok());
    // At all 400 points, for every kind, the fast path must stay within 2e-3 of the exact one.
    for (std::size_t i = 0; i < 400; ++i) ASSERT_NEAR((*fast)[i], (*exact)[i], 2e-3) << static_cast<int>(kind) << i;
  }
  // Blackman has no approximate path.
  expect_bits(*window::generate_with(Window::Blackman, 64, true), *window::generate_with(Window::Blackman, 64, false));
}

TEST(Window, ApproximateCosineTermsUseThirtyTwoBitSteps) {
  const std::array<double, 4> c = {0.35875, 0.48829, 0.14128, 0.01168};
  const float a0 = 0.35875f, a1 = 0.48829f, a2 = 0.14128f, a3 = 0.01168f;
  // Index 1 of 4: angles pi/2, pi and 3 pi/2 through the fast cosine.
  const float c1 = *approximation::cosine(static_cast<float>(2 * std::numbers::pi / 4));
  const float c2 = *approximation::cosine(static_cast<float>(4 * std::numbers::pi / 4));
  const float c3 = *approximation::cosine(static_cast<float>(6 * std::numbers::pi / 4));
  // The grouping follows `cosine_terms` in float: the a2 term is added to a0 − c1·a1, then a3·c3
  // is subtracted. Changing that order would break the bit equality.
  const float expected = ((c2 * a2) + (a0 - c1 * a1)) - (a3 * c3);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*window::cosine_terms(1, 4, c, true)), std::bit_cast<std::uint32_t>(expected));
}

TEST(Window, RefusesLengthsBeyondTheLegacyRange) {
  // 2^31 is the first length refused.
  auto too_long = window::generate_with(Window::Hann, 2147483648ull, false);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "window length exceeds the legacy range");
}

}  // namespace
}  // namespace talvo::signal
