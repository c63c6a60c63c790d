/*
 * Checks FilterBank, which holds one weight row per filter over the spectrum bins plus the
 * half-open bin range where that row may be nonzero. empty builds all-zero rows covering every
 * bin. mel builds triangular filters from frequency bounds, a warp factor and a minimum bandwidth.
 * plp builds critical-band masking curves scaled by an equal-loudness weight. apply sums each
 * filter's weights times the spectrum over its range only, then takes either a fast logarithm or a
 * 0.33 power. Invalid settings, a mismatched spectrum and non-finite values inside an active range
 * fail with fixed messages.
 */
#include "signal/src/filterbank.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal/src/approximation.h"

namespace talvo::signal {
namespace {

const std::string bad_mel = "invalid mel filterbank frequency bounds, scale, or width";
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Exact bit comparison, so the sign of zero and last-bit rounding both count.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(FilterBank, EmptyBankShape) {
  auto bank = FilterBank::empty(5, 3, 100.0f);
  ASSERT_TRUE(bank.ok());
  ASSERT_EQ(bank->weights.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(bank->weights[f], std::vector<float>(5, 0.0f));
    // An empty bank still spans every bin as its range.
    EXPECT_EQ(bank->ranges[f], (std::pair<std::size_t, std::size_t>{0, 5}));
  }
  EXPECT_TRUE(FilterBank::empty(5, 0, 100.0f)->weights.empty());
  // A dimension of 2^31 is refused, whether it is the bins or the filters.
  EXPECT_EQ(FilterBank::empty(2147483648ull, 1, 1.0f).error().message, "invalid filterbank dimensions");
  EXPECT_EQ(FilterBank::empty(1, 2147483648ull, 1.0f).error().message, "invalid filterbank dimensions");
}

TEST(FilterBank, MelRefusesBadSettings) {
  struct Row {
    const char* name;
    std::uint64_t bins;
    std::uint64_t filters;
    MelBandOptions options;
    float nyquist;
  };
  const MelBandOptions good{50.0f, 8000.0f, 1.0f, 400.0f};
  // Each row breaks one condition. All rows share a single error message, so a row's name is the
  // only way to tell which check failed.
  const std::vector<Row> rows = {
      {"warp 0", 257, 36, {50.0f, 8000.0f, 0.0f, 400.0f}, 8000.0f},
      {"low above high", 257, 36, {900.0f, 800.0f, 1.0f, 400.0f}, 8000.0f},
      {"negative low", 257, 36, {-1.0f, 800.0f, 1.0f, 400.0f}, 8000.0f},
      {"negative bandwidth", 257, 36, {50.0f, 800.0f, 1.0f, -1.0f}, 8000.0f},
      {"NaN high", 257, 36, {50.0f, nan, 1.0f, 400.0f}, 8000.0f},
      {"nyquist 0", 257, 36, good, 0.0f},
      {"nyquist inf", 257, 36, good, inf},
      {"no bins", 0, 36, good, 8000.0f},
      {"no filters", 257, 0, good, 8000.0f},
  };
  for (const auto& row : rows) {
    auto bank = FilterBank::mel(row.bins, row.filters, row.options, row.nyquist);
    ASSERT_FALSE(bank.ok()) << row.name;
    EXPECT_EQ(bank.error().message, bad_mel) << row.name;
  }
}

TEST(FilterBank, MelFiltersAreTrianglesOverTheirRange) {
  for (const MelBandOptions& options : {MelBandOptions{50.0f, 8000.0f, 1.0f, 400.0f},
                                        MelBandOptions{50.0f, 8000.0f, 1.0f, 0.0f},
                                        MelBandOptions{0.0f, 8000.0f, 2.0f, 0.0f}}) {
    // 8 bins and 20 filters: most filters are narrower than one bin.
    for (std::uint64_t bins : {8ull, 257ull}) {
      // Each filter must have a nonempty range within the bins, be positive exactly inside it and
      // reach a peak of exactly 1, even when it is narrower than one bin.
      auto bank = FilterBank::mel(bins, 20, options, 8000.0f);
      ASSERT_TRUE(bank.ok());
      EXPECT_EQ(bank->ranges[0].first, 0u);
      for (std::size_t f = 0; f < 20; ++f) {
        SCOPED_TRACE(::testing::Message() << "bins " << bins << " filter " << f << " warp " << options.warp);
        const auto [lo, hi] = bank->ranges[f];
        ASSERT_LT(lo, hi);
        ASSERT_LE(hi, bins);
        float peak = 0.0f;
        for (std::size_t i = 0; i < bins; ++i) {
          const float w = bank->weights[f][i];
          if (i < lo || i >= hi) {
            EXPECT_EQ(w, 0.0f) << i;
          } else {
            EXPECT_GT(w, 0.0f) << i;
          }
          peak = std::max(peak, w);
        }
        // Exact equality: the centre weight must be 1 itself, not a rounded neighbour.
        EXPECT_EQ(peak, 1.0f);
      }
    }
  }
}

TEST(FilterBank, MelSingleFilterByHand) {
  // One filter from about 0 Hz to 500 Hz over 11 bins of a 1000 Hz Nyquist:
  // centre bin 0, upper coordinate 5.5, so bins 0 to 5 fall from 1 in sixths.
  auto bank = FilterBank::mel(11, 1, {0.0f, 500.0f, 1.0f, 0.0f}, 1000.0f);
  ASSERT_TRUE(bank.ok());
  EXPECT_EQ(bank->ranges[0], (std::pair<std::size_t, std::size_t>{0, 6}));
  for (std::size_t k = 0; k < 11; ++k) {
    // Computed in float because the bank's weights must match bit for bit; bin 3 gets 0.5 and bin
    // 6 is the first zero.
    const float expected = k < 6 ? 1.0f - static_cast<float>(k) / 6.0f : 0.0f;
    EXPECT_EQ(bits(bank->weights[0][k]), bits(expected)) << k;
  }
  // Warp 2 doubles the coordinates; the upper edge is clamped to the last bin.
  auto warped = FilterBank::mel(11, 1, {0.0f, 900.0f, 2.0f, 0.0f}, 1000.0f);
  ASSERT_TRUE(warped.ok());
  EXPECT_EQ(warped->ranges[0], (std::pair<std::size_t, std::size_t>{0, 11}));
  for (std::size_t k = 0; k < 11; ++k) {
    // With the upper edge clamped to the 11-bin end, the slope falls in elevenths: bin 0 gets 1
    // and bin 10 gets 1/11.
    EXPECT_EQ(bits(warped->weights[0][k]), bits(1.0f - static_cast<float>(k) / 11.0f)) << k;
  }
}

TEST(FilterBank, MinimumBandwidthWidensBothSides) {
  auto narrow = FilterBank::mel(257, 24, {50.0f, 8000.0f, 1.0f, 0.0f}, 8000.0f);
  auto wide = FilterBank::mel(257, 24, {50.0f, 8000.0f, 1.0f, 1000.0f}, 8000.0f);
  ASSERT_TRUE(narrow.ok() && wide.ok());
  bool any_wider = false;
  for (std::size_t f = 0; f < 24; ++f) {
    // A 1000 Hz minimum bandwidth may only move the edges outward, never inward.
    EXPECT_LE(wide->ranges[f].first, narrow->ranges[f].first) << f;
    EXPECT_GE(wide->ranges[f].second, narrow->ranges[f].second) << f;
    any_wider |= wide->ranges[f].first < narrow->ranges[f].first;
  }
  // At least one lower edge must actually move, so the option cannot be silently ignored.
  EXPECT_TRUE(any_wider);
}

TEST(FilterBank, PlpFollowsMaskingAndLoudness) {
  auto bank = FilterBank::plp(257, 21, 8000.0f);
  ASSERT_TRUE(bank.ok());
  // Filter 0 is centred at 0 Hz, where the loudness factor's f2 * f2 numerator is 0, so the whole
  // row is zero.
  EXPECT_EQ(bank->weights[0], std::vector<float>(257, 0.0f));  // centred at 0 Bark: loudness 0
  for (std::size_t k = 1; k < 21; ++k) {
    // The centre of filter k in Hz is k Bark converted back with 600 sinh(k / 6); filter 6 sits at
    // about 705 Hz.
    const double centre = 600.0 * std::sinh(static_cast<double>(k) / 6.0);
    const double f2 = centre * centre;
    const double loudness = (f2 + 1.44e6) * f2 * f2 / ((f2 + 1.6e5) * (f2 + 1.6e5) * (f2 + 9.61e6));
    for (std::size_t i = 0; i < 257; ++i) {
      // Bin i lies at i / 257 of the Nyquist, not i / 256, and is converted to Bark with 6 asinh(f
      // / 600).
      const double bark = 6.0 * std::asinh((static_cast<double>(i) / 257.0) * 8000.0 / 600.0);
      const double d = static_cast<double>(k) - bark;
      double mask = 0.0;
      if (d <= 2.5 && d >= -1.3) {
        // d is the centre minus the bin in Bark. Bins up to 2.5 Bark below the centre get 10^(0.5
        // - d), and bins within half a Bark get 1. Bins up to 1.3 Bark above get 10^(2.5 (d +
        // 0.5)), and all others get 0.
        mask = d < -0.5 ? std::pow(10.0, (d + 0.5) * 2.5) : d <= 0.5 ? 1.0 : std::pow(10.0, 0.5 - d);
      }
      // The fast power of ten keeps within 0.1% of the exact curve.
      EXPECT_NEAR(bank->weights[k][i], mask * loudness, 1e-3 * loudness + 1e-7) << k << " " << i;
    }
    // Each PLP row claims every bin as its range, so apply sums over the whole spectrum even where
    // the mask is zero.
    EXPECT_EQ(bank->ranges[k], (std::pair<std::size_t, std::size_t>{0, 257}));
  }
}

TEST(FilterBank, PlpNyquistCheck) {
  // A NaN Nyquist is refused only when there are both bins and filters; a negative Nyquist is
  // accepted.
  EXPECT_TRUE(FilterBank::plp(0, 4, nan).ok());
  EXPECT_TRUE(FilterBank::plp(4, 0, nan).ok());
  EXPECT_EQ(FilterBank::plp(4, 4, nan).error().message, "invalid PLP Nyquist frequency");
  EXPECT_TRUE(FilterBank::plp(4, 4, -1.0f).ok());
}

TEST(FilterBank, ApplySumsTheActiveRange) {
  auto bank = FilterBank::mel(9, 3, {0.0f, 4000.0f, 1.0f, 0.0f}, 4000.0f);
  ASSERT_TRUE(bank.ok());
  std::vector<float> spectrum = {0.5f, 1.0f, 2.0f, 0.25f, 3.0f, 1.5f, 0.75f, 2.5f, 0.125f};
  auto mel = bank->apply(spectrum, false);
  auto plp = bank->apply(spectrum, true);
  ASSERT_TRUE(mel.ok() && plp.ok());
  for (std::size_t f = 0; f < 3; ++f) {
    float s = 0.0f;
    // The reference sum runs in float, in bin order over the filter's range, so it must match the
    // bank bit for bit.
    for (std::size_t i = bank->ranges[f].first; i < bank->ranges[f].second; ++i) s = s + bank->weights[f][i] * spectrum[i];
    // Log bands add 1e-15 in double before narrowing, so silence gives log(1e-15), about -34.54,
    // instead of failing on zero.
    EXPECT_EQ(bits((*mel)[f]), bits(*approximation::logarithm(static_cast<float>(static_cast<double>(s) + 1e-15))));
    // PLP bands take the 0.33 power in double and round once to float; a zero sum gives 0.
    EXPECT_EQ(bits((*plp)[f]), bits(static_cast<float>(std::pow(static_cast<double>(s), 0.33))));
  }

  const std::vector<float> silence(9, 0.0f);
  auto silent_mel = bank->apply(silence, false);
  auto silent_plp = bank->apply(silence, true);
  ASSERT_TRUE(silent_mel.ok() && silent_plp.ok());
  for (float v : *silent_mel) {
    EXPECT_EQ(bits(v), bits(*approximation::logarithm(static_cast<float>(1e-15))));
    EXPECT_NEAR(v, -34.5, 0.1);
  }
  for (float v : *silent_plp) EXPECT_EQ(v, 0.0f);
}

TEST(FilterBank, ApplyChecksShapeAndActiveValues) {
  auto bank = FilterBank::mel(9, 1, {0.0f, 1000.0f, 1.0f, 0.0f}, 4000.0f);
  ASSERT_TRUE(bank.ok());
  // The single filter stops before bin 8, which the next lines use as a bin outside every range.
  ASSERT_LT(bank->ranges[0].second, 9u);
  EXPECT_EQ(bank->apply(std::vector<float>(8, 1.0f), false).error().message, "filterbank spectrum shape differs");
  std::vector<float> spectrum(9, 1.0f);
  spectrum[8] = inf;  // outside the only filter's range
  EXPECT_TRUE(bank->apply(spectrum, false).ok());
  spectrum[0] = nan;
  EXPECT_EQ(bank->apply(spectrum, false).error().message, "active filterbank spectrum is not finite");
  // A bank with no filters returns an empty result even though the spectrum holds NaN and
  // infinity.
  EXPECT_TRUE(FilterBank::empty(9, 0, 1.0f)->apply(spectrum, false)->empty());
  // A negative band sum has no logarithm; its 0.33 power is not a number.
  std::vector<float> negative(9, -1.0f);
  // A -1 spectrum makes the band sum negative. The logarithm refuses it, while pow in double
  // yields NaN, which the finiteness check catches.
  EXPECT_EQ(bank->apply(negative, false).error().message, "approximate logarithm requires a positive finite value");
  EXPECT_EQ(bank->apply(negative, true).error().message, "filterbank scalar is not finite");
}

}  // namespace
}  // namespace talvo::signal
