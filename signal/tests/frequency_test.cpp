/*
 * Checks the mel-scale edge generator and the double-to-float `narrow` helper against exact
 * formulas and exact error messages. Every call returns a Result, so each test checks `ok()`
 * before dereferencing and compares `error().message` word for word.
 */
#include "signal/src/frequency.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal::frequency {
namespace {

const std::string bad_spacing = "mel spacing requires ordered bounds and positive bounded intervals";

TEST(MelSpace, SpacesEvenlyOnTheMelScale) {
  auto edges = mel_space(24, 0.0f, 8000.0f);
  ASSERT_TRUE(edges.ok());
  ASSERT_EQ(edges->size(), 25u);
  // `top` is the mel value of 8000 Hz in the 1125·ln(1 + f/700) form; splitting it into 24 equal
  // steps and inverting each step gives the exact edge.
  const double top = 1125.0 * std::log(1.0 + 8000.0 / 700.0);
  for (std::size_t i = 0; i < edges->size(); ++i) {
    // The fast logarithm and exponential keep each edge within 0.05% (plus
    // a fraction of a hertz near 0) of the exact mel spacing.
    const double exact = 700.0 * (std::exp(top * static_cast<double>(i) / 24.0 / 1125.0) - 1.0);
    // The tolerance grows with the edge, and the extra 0.5 Hz lets the first edge at 0 Hz pass
    // despite the approximation.
    EXPECT_NEAR((*edges)[i], exact, 5e-4 * exact + 0.5) << i;
    if (i > 0) {
      EXPECT_GT((*edges)[i], (*edges)[i - 1]) << i;
    }
  }
  // Equal bounds with one interval still give two edges, both at 0 Hz.
  auto degenerate = mel_space(1, 0.0f, 0.0f);
  ASSERT_TRUE(degenerate.ok());
  ASSERT_EQ(degenerate->size(), 2u);
  EXPECT_NEAR((*degenerate)[0], 0.0, 0.5);
  EXPECT_NEAR((*degenerate)[1], 0.0, 0.5);
}

TEST(MelSpace, RefusesBadBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    Result<std::vector<float>, SignalError> result;
    std::string message;
  };
  // A count of 0 and a count of 2^31 − 1 share the spacing message. A low bound of −700 Hz makes 1
  // + f/700 zero, so the logarithm refuses it, as it refuses NaN.
  const std::vector<Row> rows = {
      {"count 0", mel_space(0, 0.0f, 100.0f), bad_spacing},
      {"count 2^31 - 1", mel_space(2147483647, 0.0f, 100.0f), bad_spacing},
      {"low above high", mel_space(4, 200.0f, 100.0f), bad_spacing},
      {"low -700", mel_space(4, -700.0f, 100.0f), "approximate logarithm requires a positive finite value"},
      {"NaN low", mel_space(4, nan, 100.0f), "approximate logarithm requires a positive finite value"},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.result.ok()) << row.name;
    EXPECT_EQ(row.result.error().message, row.message) << row.name;
  }
}

TEST(Narrow, ReportsBothConversionFailures) {
  EXPECT_EQ(*narrow(440.0), 440.0f);
  EXPECT_EQ(narrow(std::numeric_limits<double>::infinity()).error().message, "frequency conversion is not finite");
  EXPECT_EQ(narrow(std::nan("")).error().message, "frequency conversion is not finite");
  // 1e39 is finite as a double but above the largest float, so it gets the range message rather
  // than the finiteness one.
  EXPECT_EQ(narrow(1e39).error().message, "frequency conversion exceeds scalar range");
}

}  // namespace
}  // namespace talvo::signal::frequency
