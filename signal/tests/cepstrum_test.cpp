/*
 * Checks the orthonormal DCT-II in cosine against a double-precision sum, and the cepstrum built
 * on it. Both band_to_cepstrum and the reusable cepstrum::Transform drop the zeroth DCT
 * coefficient, keep up to order of the next ones, and optionally append the zeroth at the end.
 * CepstralOptions::coefficient_count gives that size, and Transform::create is sized from it
 * before apply fills a caller's buffer. Most comparisons are bit for bit against a per-frame
 * reference that sums fast cosines in a fixed order, so a change in angle rounding, summation
 * order or scaling shows up. Band counts of zero or 2^31, and non-finite bands, fail with fixed
 * messages.
 */
#include "signal/src/cepstrum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "signal/src/approximation.h"
#include "signal/src/cosine.h"

namespace talvo::signal {
namespace {

// Compares floats by their bit patterns, so EXPECT_EQ separates 0 from -0 and catches last-bit
// differences that a tolerance would hide.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(Dct, IsTheOrthonormalDctTwo) {
  std::vector<float> x(36);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(std::sin(0.4 * j) * 3.0 - 0.5 * j);
  auto d = cosine::dct(x);
  ASSERT_TRUE(d.ok());
  const double n = static_cast<double>(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) sum += x[j] * std::cos(std::numbers::pi * (j + 0.5) * k / n);
    // Orthonormal scaling is sqrt(1/n) for the zeroth coefficient and sqrt(2/n) for the rest; with
    // n = 36 that is 1/6 and about 0.2357.
    const double expected = sum * (k == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n));
    // Bounded by the fast cosine's error over 36 terms.
    EXPECT_NEAR((*d)[k], expected, 5e-3) << k;
  }
}

TEST(Dct, EdgeCases) {
  auto single = cosine::dct(std::vector<float>{2.5f});
  ASSERT_TRUE(single.ok());
  // One term: the value times the fast cosine of 0, divided by sqrt(1).
  const float cosine_zero = *approximation::cosine(0.0f);
  EXPECT_EQ(bits((*single)[0]), bits(2.5f * cosine_zero));

  const std::vector<float> constant(16, 0.75f);
  auto flat = cosine::dct(constant);
  ASSERT_TRUE(flat.ok());
  // A constant 0.75 over 16 terms puts 0.75 * 16 * sqrt(1/16) = 3 in the zeroth coefficient and
  // leaves every other one near zero.
  EXPECT_NEAR((*flat)[0], 0.75 * 4.0, 1e-4);
  for (std::size_t k = 1; k < 16; ++k) EXPECT_NEAR((*flat)[k], 0.0, 1e-4) << k;

  // Both the full transform and the prefix refuse empty input with the same message.
  EXPECT_EQ(cosine::dct({}).error().message, "DCT input must be nonempty within the legacy range");
  EXPECT_EQ(cosine::dct_prefix({}, 1).error().message, "DCT input must be nonempty within the legacy range");
}

TEST(Dct, PrefixIsTheLeadingCoefficientsBitForBit) {
  std::vector<float> x(20);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j % 5) - 1.5f;
  const auto full = *cosine::dct(x);
  // Counts below, inside and at the input length, and 25 above it. The prefix is clamped to the 20
  // inputs, and each coefficient must match the full transform exactly, so the prefix cannot take
  // a different rounding path.
  for (std::size_t count : {1u, 13u, 20u, 25u}) {
    auto prefix = cosine::dct_prefix(x, count);
    ASSERT_TRUE(prefix.ok());
    ASSERT_EQ(prefix->size(), std::min<std::size_t>(count, 20));
    for (std::size_t k = 0; k < prefix->size(); ++k) EXPECT_EQ(bits((*prefix)[k]), bits(full[k])) << count << " " << k;
  }
}

TEST(Cepstrum, CoefficientCount) {
  struct Row {
    std::uint64_t bands;
    std::size_t order;
    bool include_dc;
    std::size_t expected;
  };
  // The count is min(bands - 1, order), plus one when the DC term is kept. With 36 bands and order
  // 40 that gives 35, and a single band gives 0, or 1 with DC. 2^31 - 1 is the largest accepted
  // band count.
  for (const Row& row : {Row{36, 12, false, 12}, Row{36, 12, true, 13}, Row{36, 40, false, 35}, Row{1, 12, false, 0},
                         Row{1, 12, true, 1}, Row{2147483647, 12, false, 12}}) {
    auto count = CepstralOptions{row.order, row.include_dc}.coefficient_count(row.bands);
    ASSERT_TRUE(count.ok()) << row.bands;
    EXPECT_EQ(*count, row.expected) << row.bands << " " << row.order;
  }
  const char* bad = "cepstral band count must be positive within the legacy range";
  const CepstralOptions options{12, false};
  EXPECT_EQ(options.coefficient_count(0).error().message, bad);
  EXPECT_EQ(options.coefficient_count(2147483648ull).error().message, bad);
}

TEST(Cepstrum, DropsOrMovesTheZerothCoefficient) {
  std::vector<float> bands(36);
  for (std::size_t j = 0; j < bands.size(); ++j) bands[j] = -10.0f + 0.3f * static_cast<float>(j % 7);
  auto d = cosine::dct(bands);
  ASSERT_TRUE(d.ok());
  auto plain = cepstrum::band_to_cepstrum(bands, {12, false});
  auto with_dc = cepstrum::band_to_cepstrum(bands, {12, true});
  ASSERT_TRUE(plain.ok() && with_dc.ok());
  ASSERT_EQ(plain->size(), 12u);
  ASSERT_EQ(with_dc->size(), 13u);
  for (std::size_t k = 0; k < 12; ++k) {
    // The plain cepstrum starts at DCT coefficient 1, and the DC variant has the same first 12
    // values.
    EXPECT_EQ(bits((*plain)[k]), bits((*d)[k + 1])) << k;
    EXPECT_EQ(bits((*with_dc)[k]), bits((*d)[k + 1])) << k;
  }
  // The zeroth coefficient is placed at the end, not at the front.
  EXPECT_EQ(bits((*with_dc)[12]), bits((*d)[0]));
  EXPECT_EQ(cepstrum::band_to_cepstrum(bands, {40, false})->size(), 35u);

  const std::vector<float> one = {4.0f};
  EXPECT_TRUE(cepstrum::band_to_cepstrum(one, {12, false})->empty());
  auto only_dc = cepstrum::band_to_cepstrum(one, {12, true});
  ASSERT_EQ(only_dc->size(), 1u);
  EXPECT_EQ(bits((*only_dc)[0]), bits(4.0f * *approximation::cosine(0.0f)));
}

TEST(Cepstrum, RefusesEmptyOrNonFiniteBands) {
  EXPECT_EQ(cepstrum::band_to_cepstrum({}, {12, false}).error().message,
            "cepstral band count must be positive within the legacy range");
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const std::vector<float> bands = {1.0f, bad, 2.0f};
    EXPECT_EQ(cepstrum::band_to_cepstrum(bands, {12, false}).error().message, "cepstral band features must be finite");
  }
}

// The cepstrum as it was computed per frame before its cosines were tabled:
// every term's angle and fast cosine evaluated inside the sum.
std::vector<float> per_frame_cepstrum(const std::vector<float>& values, std::size_t order, bool include_dc) {
  // Needs at least one value. m is the highest DCT index kept, limited by the band count so that
  // no index reaches n.
  const std::size_t n = values.size();
  const std::size_t m = std::min(n - 1, order);
  const double q = std::numbers::pi / static_cast<double>(n);
  std::vector<float> d(m + 1);
  for (std::size_t k = 0; k <= m; ++k) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      // The angle is formed in double and rounded to float once, before the fast cosine; the
      // Transform must reproduce this rounding to match bit for bit.
      const auto theta = static_cast<float>(((static_cast<double>(j) + 0.5) * q) * static_cast<double>(k));
      // Float accumulation runs in index order, with the product added to the running sum; another
      // order would change the low bits.
      acc = (values[j] * *approximation::cosine(theta)) + acc;
    }
    // Dividing by sqrt(n) or sqrt(n / 2) in double applies the orthonormal scale after the float
    // sum.
    const double scale = k == 0 ? std::sqrt(static_cast<double>(n)) : std::sqrt(static_cast<double>(n) * 0.5);
    d[k] = static_cast<float>(static_cast<double>(acc) / scale);
  }
  std::vector<float> out(d.begin() + 1, d.end());
  if (include_dc) out.push_back(d[0]);
  return out;
}

TEST(CepstrumTransform, EqualsThePerFrameCosinesBitForBit) {
  struct Row {
    std::size_t bands;
    std::size_t order;
  };
  // The filterbank sizes of the presets and the Python defaults (36, and 13
  // when the order raises it), an order above the bands, then odd sizes.
  const Row rows[] = {{36, 12}, {13, 12}, {24, 12}, {26, 25}, {36, 40}, {40, 13}, {1, 12},
                      {2, 1},   {3, 12},  {7, 3},   {37, 36}, {64, 20}, {127, 126}};
  // A fixed-seed xorshift generator, so every run draws the same bands; dividing by 2^32 maps each
  // 32-bit state into [0, 1).
  std::uint32_t noise = 2463534242u;
  const auto draw = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return static_cast<float>(noise) / 4294967296.0f;
  };
  for (const Row& row : rows) {
    for (bool include_dc : {false, true}) {
      const CepstralOptions options{row.order, include_dc};
      auto transform = cepstrum::Transform::create(row.bands, options);
      ASSERT_TRUE(transform.ok()) << row.bands;
      ASSERT_EQ(transform->coefficients(), *options.coefficient_count(row.bands));
      for (int trial = 0; trial < 20; ++trial) {
        // Log bands as features give them (floored at -15), with exact zeros,
        // negative zeros, the floor itself and large magnitudes mixed in.
        std::vector<float> bands(row.bands);
        for (float& v : bands) {
          // About 10% exact zeros, 5% negative zeros, 10% the -15 floor, 5% huge values between
          // -3e28 and 2e28, and the rest spread over [-6, 15).
          const float u = draw();
          v = u < 0.1f ? 0.0f : u < 0.15f ? -0.0f : u < 0.25f ? -15.0f : u < 0.3f ? 1e30f * (u - 0.28f) : 30.0f * u - 15.0f;
        }
        const std::vector<float> expected = per_frame_cepstrum(bands, row.order, include_dc);
        // Prefilled with 99, so a coefficient that apply leaves unwritten fails the comparison.
        std::vector<float> got(transform->coefficients(), 99.0f);
        ASSERT_TRUE(transform->apply(bands, got).ok());
        // The one-off function must give the same bits as the tabled transform.
        auto one_off = cepstrum::band_to_cepstrum(bands, options);
        ASSERT_TRUE(one_off.ok());
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(one_off->size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
          EXPECT_EQ(bits(got[k]), bits(expected[k]))
              << row.bands << " bands, order " << row.order << ", dc " << include_dc << ", k " << k << ": "
              << std::hexfloat << got[k] << " != " << expected[k];
          EXPECT_EQ(bits((*one_off)[k]), bits(expected[k])) << row.bands << " " << row.order << " " << k;
        }
      }
    }
  }
}

TEST(CepstrumTransform, FailsAsTheOneOffCepstrum) {
  EXPECT_EQ(cepstrum::Transform::create(0, {12, false}).error().message,
            "cepstral band count must be positive within the legacy range");
  EXPECT_EQ(cepstrum::Transform::create(2147483648ull, {12, false}).error().message,
            "cepstral band count must be positive within the legacy range");
  EXPECT_EQ(cosine::DctTable::create(0, 1).error().message, "DCT input must be nonempty within the legacy range");
  // Three bands with order 12 give min(2, 12) = 2 coefficients, which is the size of out below.
  auto transform = cepstrum::Transform::create(3, {12, false});
  ASSERT_TRUE(transform.ok());
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    const std::vector<float> bands = {1.0f, bad, 2.0f};
    std::vector<float> out = {7.0f, 7.0f};
    EXPECT_EQ(transform->apply(bands, out).error().message, "cepstral band features must be finite");
    // On a non-finite band, apply fails without writing, so the caller's buffer is left unchanged.
    EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f}));
  }
}

}  // namespace
}  // namespace talvo::signal
