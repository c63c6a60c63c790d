/*
 * Checks the decimal text forms of 64- and 32-bit floats and the reader of the plain syntax.
 * json_f64 and json_f32 must give JSON numbers in which integral values keep a ".0" or an exponent
 * and non-finite values become null. plain_f64 and plain_f32 must give fixed notation without a
 * trailing ".0" and spell out NaN and the infinities. read_f64 must accept signs, optional digits
 * on either side of a point, exponents and infinity or NaN words in any case, and reject
 * everything else. A randomized test ties writers to readers by requiring bit-exact round trips.
 */
#include "toolkit/src/decimal.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace talvo::toolkit::decimal {
namespace {

// Shared infinities for the tables; the negative rows are built by negating them.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The rows pin where fixed notation switches to exponents: 0.00001 is fixed but the double just
// below it gives e-6, while 9999999999999998.0 is fixed and 1e16 gives e+16. Positive exponents
// carry an explicit plus sign.
TEST(Decimal, JsonFormOf64BitFloats) {
  const struct {
    double value;
    const char* text;
  } rows[] = {
      {3.0, "3.0"},
      {0.25, "0.25"},
      {-12.5, "-12.5"},
      {0.00001, "0.00001"},
      {0.000009999999999999999, "9.999999999999999e-6"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {2.5e-7, "2.5e-7"},
      {1.2345e20, "1.2345e+20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-5, "-0.00001"},
      {100.0, "100.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // The expected text is streamed as the failure message so the failing row can be identified.
  for (const auto& row : rows) EXPECT_EQ(json_f64(row.value), row.text) << row.text;
}

// Floats switch sooner: 1e-6f is fixed but 9e-7f is not, and 9999999e6f stays fixed while 1e13f
// switches. Digits are the shortest that identify the float, so 1/3 needs eight significant
// digits.
TEST(Decimal, JsonFormOf32BitFloats) {
  const struct {
    float value;
    const char* text;
  } rows[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-6f, "0.000001"},
      {9e-7f, "9e-7"},
      {1e13f, "1e+13"},
      {9999999e6f, "9999999000000.0"},
      {1e20f, "1e+20"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::nanf(""), "null"},
      {-inf_f, "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(json_f32(row.value), row.text) << row.text;
}

// Plain forms in these rows use no exponent: 1e21 expands to 22 digits and 1e-7 to seven decimal
// places, and integral values drop the fraction entirely, so -0.0 gives "-0".
TEST(Decimal, PlainForms) {
  const struct {
    double value;
    const char* text;
  } rows64[] = {
      {0.0, "0"},       {0.5, "0.5"},   {1.25, "1.25"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-0.0, "-0"},     {2.0, "2"},     {-2.5, "-2.5"}, {std::nan(""), "NaN"}, {inf, "inf"},
      {-inf, "-inf"},   {0.1, "0.1"},   {123.0, "123"},
  };
  for (const auto& row : rows64) EXPECT_EQ(plain_f64(row.value), row.text) << row.text;

  const struct {
    float value;
    const char* text;
  } rows32[] = {
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {std::nanf(""), "NaN"},
      {inf_f, "inf"},
      {-inf_f, "-inf"},
  };
  for (const auto& row : rows32) EXPECT_EQ(plain_f32(row.value), row.text) << row.text;
}

// Each row fixes whether the text is accepted and, if so, the exact bits. -0 gives negative zero,
// 1e-400 underflows to positive zero rather than failing, and 1e400 gives infinity. Rejected rows
// cover hex, trailing space, a bare exponent, separators, doubled signs and a truncated infinity
// word.
TEST(Decimal, ReadsThePlainTextSyntax) {
  const struct {
    const char* text;
    std::optional<double> value;
  } rows[] = {
      {"1", 1.0},       {"+1", 1.0},        {"1e0", 1.0},   {".5", 0.5},     {"1.", 1.0},       {"-0", -0.0},
      {"2.5E-1", 0.25}, {"1e400", inf},     {"-1e400", -inf}, {"1e-400", 0.0}, {"inf", inf},     {"-Infinity", -inf},
      {"INF", inf},     {".", std::nullopt}, {"", std::nullopt}, {"0x1", std::nullopt}, {"1 ", std::nullopt},
      {"1e", std::nullopt}, {"e5", std::nullopt}, {"1,5", std::nullopt}, {"--1", std::nullopt}, {"+", std::nullopt},
      {"infinit", std::nullopt}, {"1_000", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto read = read_f64(row.text);
    ASSERT_EQ(read.has_value(), row.value.has_value()) << row.text;
    if (read) {
      // Bit patterns are compared instead of values because == treats -0.0 and 0.0 as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(*row.value)) << row.text;
    }
  }
  // NaN never equals itself, so it is checked with isnan outside the table.
  EXPECT_TRUE(std::isnan(*read_f64("nan")));
  EXPECT_TRUE(std::isnan(*read_f64("-NaN")));
}

// Every form must read back to the very same bits.
TEST(Decimal, WrittenFormsReadBackBitForBit) {
  // A fixed seed makes the 20000 random bit patterns the same on every run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    // Random patterns include NaNs and infinities, whose text forms do not keep their bits, so
    // they are skipped.
    if (!std::isfinite(value)) continue;
    const auto plain = read_f64(plain_f64(value));
    ASSERT_TRUE(plain) << plain_f64(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*plain), std::bit_cast<std::uint64_t>(value)) << plain_f64(value);
    bool overflow = false;
    // convert_f64 reads the JSON form; its overflow out-parameter is not examined here.
    const double json = convert_f64(json_f64(value), overflow);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(json), std::bit_cast<std::uint64_t>(value)) << json_f64(value);

    const float narrow = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // This skips only the float checks; the double checks for this iteration have already run.
    if (!std::isfinite(narrow)) continue;
    // The plain float form is read as a double and then narrowed, so its digits must be enough for
    // that rounding to land on the original float.
    EXPECT_EQ(static_cast<float>(*read_f64(plain_f32(narrow))), narrow) << plain_f32(narrow);
    float back = 0.0f;
    const std::string text = json_f32(narrow);
    // The JSON float form is read straight into a float by std::from_chars, independently of this
    // library's reader.
    EXPECT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc()) << text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(narrow)) << text;
  }
}

}  // namespace
}  // namespace talvo::toolkit::decimal
