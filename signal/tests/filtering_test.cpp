/*
 * Checks fir, which designs windowed low-pass or high-pass taps from a length, a window and a
 * cutoff, and convolve, which returns the full linear convolution of two sequences. With a
 * rectangular window, the DFT of the taps should sample the ideal brick-wall response, with a
 * partial value at a fractional edge. Other windows taper that impulse response. Lengths below two
 * or of 2^31, out-of-range or NaN cutoffs, and non-finite convolution inputs fail with fixed
 * messages.
 */
#include "signal/src/filtering.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal::filtering {
namespace {

// The frequency response of taps designed with a rectangular window: undo
// the centring rotation and take the DFT in 64 bits.
std::vector<double> response_of(const std::vector<float>& taps) {
  const std::size_t n = taps.size();
  std::vector<double> response(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum;
    for (std::size_t i = 0; i < n; ++i) {
      // The taps are stored rotated by n / 2, so tap i is original sample (i + n - n/2) mod n;
      // with n = 32, tap 16 is sample 0. Reducing original * k mod n keeps the angle within one
      // turn before it is converted to double.
      const std::size_t original = (i + n - n / 2) % n;
      sum += static_cast<double>(taps[i]) * std::polar(1.0, -2.0 * std::numbers::pi * double(original * k % n) / n);
    }
    // Only the real part is kept, since every expected value in the rows is real.
    response[k] = sum.real();
  }
  return response;
}

TEST(Fir, SamplesTheIdealResponse) {
  struct Row {
    const char* name;
    bool highpass;
    float cutoff;
    std::vector<double> expected;  // bins 0 to 16 of 32; the rest mirror them
  };
  // The fractional edge 9.6 for cutoff 0.6 is formed in float, so its fraction carries the same
  // single-precision rounding.
  const double r = static_cast<double>(std::fmod(0.3f * 32.0f, 1.0f));  // 0.6 in 32 bits
  const std::vector<Row> rows = {
      // Edge at bin 8 exactly: bins 0 to 7 pass, bin 8 is stopped.
      {"low-pass 0.5", false, 0.5f, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Edge at 9.6: bin 10 takes the fraction.
      {"low-pass 0.6", false, 0.6f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, r, 0, 0, 0, 0, 0, 0}},
      {"high-pass 0.5", true, 0.5f, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"high-pass 0.6", true, 0.6f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1 - r, 1, 1, 1, 1, 1, 1, 1}},
      {"low-pass 0", false, 0.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"high-pass 0", true, 0.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto taps = fir(32, row.highpass, Window::Rectangular, row.cutoff);
    ASSERT_TRUE(taps.ok());
    const auto response = response_of(*taps);
    for (std::size_t k = 0; k < 32; ++k) {
      // Real taps give a mirrored response, so each bin k above 16 is checked against bin 32 - k.
      const double expected = row.expected[k <= 16 ? k : 32 - k];
      EXPECT_NEAR(response[k], expected, 1e-5) << "bin " << k;
    }
  }
}

TEST(Fir, TapersWithTheWindow) {
  auto window = window::generate_with(Window::Hamming, 32, false);
  auto impulse = fir(32, true, Window::Hamming, 0.0f);
  ASSERT_TRUE(impulse.ok());
  for (std::size_t i = 0; i < 32; ++i) {
    // High-pass at cutoff 0 passes everything, so its taps are a single impulse at centre tap 16,
    // scaled by the window value there.
    EXPECT_NEAR((*impulse)[i], i == 16 ? (*window)[16] : 0.0f, 1e-6) << i;
  }
  auto silent = fir(32, false, Window::Hamming, 0.0f);
  for (float tap : *silent) EXPECT_EQ(tap, 0.0f);
  // At a whole-number edge low-pass and high-pass are exact complements.
  auto low = fir(32, false, Window::Hamming, 0.5f);
  auto high = fir(32, true, Window::Hamming, 0.5f);
  for (std::size_t i = 0; i < 32; ++i) {
    // At every tap, the sum of the two designs equals the windowed impulse.
    EXPECT_NEAR((*low)[i] + (*high)[i], (*impulse)[i], 1e-6) << i;
  }
}

TEST(Fir, RefusesBadDesigns) {
  const std::string bad_cutoff = "FIR cutoffs must be finite and ordered in zero to one half";
  EXPECT_EQ(fir(1, false, Window::Hamming, 0.5f).error().message,
            "FIR length must be at least two within the legacy range");
  EXPECT_EQ(fir(2147483648ull, false, Window::Hamming, 0.5f).error().message,
            "FIR length must be at least two within the legacy range");
  for (float cutoff : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(fir(32, false, Window::Hamming, cutoff).error().message, bad_cutoff) << cutoff;
  }
  // Cutoff 1.0 is accepted while 1.5 is refused, and length 2 is the shortest accepted design.
  EXPECT_TRUE(fir(2, false, Window::Hann, 1.0f).ok());
  EXPECT_TRUE(fir(3, true, Window::Sine, 1.0f).ok());
}

TEST(Convolve, FullLinearConvolution) {
  auto y = convolve(std::vector<float>{1, 2}, std::vector<float>{1, 1, 1});
  ASSERT_TRUE(y.ok());
  // The output length is the sum of the input lengths minus one, so lengths 2 and 3 give 4.
  EXPECT_EQ(*y, (std::vector<float>{1, 3, 3, 2}));
  auto longer = convolve(std::vector<float>{1, 2, 3, 4}, std::vector<float>{0.5f, -1});
  EXPECT_EQ(*longer, (std::vector<float>{0.5f, 0, -0.5f, -1, -4}));
  EXPECT_TRUE(convolve({}, std::vector<float>{1, 2})->empty());
  EXPECT_TRUE(convolve(std::vector<float>{1, 2}, {})->empty());
  EXPECT_EQ(convolve(std::vector<float>{1, std::numeric_limits<float>::infinity()}, std::vector<float>{1}).error().message,
            "convolution inputs must be finite");
  // Finiteness is checked even when the other input is empty and the result would be empty.
  EXPECT_EQ(convolve({}, std::vector<float>{std::numeric_limits<float>::quiet_NaN()}).error().message,
            "convolution inputs must be finite");
}

}  // namespace
}  // namespace talvo::signal::filtering
