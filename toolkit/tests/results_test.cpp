/*
 * Checks the likelihood table a TrainingResult writes: one line per file per iteration, with
 * values joined by commas in the shortest text that reads back as the same float.
 */
#include "toolkit/src/results.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace talvo::toolkit::training {
namespace {

std::string table(const std::vector<IterationReport>& reports) {
  TrainingResult result;
  result.iterations = reports;
  std::string sink;
  result.write_likelihood_csv(sink);
  return sink;
}

TEST(LikelihoodTable, OneLinePerFileAndIteration) {
  IterationReport report;
  report.file_likelihoods = {{-1.5f, -2.0f}, {}, {-3.0f}};
  // An empty per-file list still gives an empty line, and iterations follow one another.
  EXPECT_EQ(table({report, report}), "-1.5,-2\n\n-3\n-1.5,-2\n\n-3\n");
  EXPECT_EQ(table({}), "");
  EXPECT_EQ(table({IterationReport{}}), "");
  report.file_likelihoods = {{1.0f, 2.5f}, {}};
  EXPECT_EQ(table({report}), "1,2.5\n\n");
}

TEST(LikelihoodTable, ShortestPlainNumbers) {
  IterationReport report;
  report.file_likelihoods = {{1.0f, -2.5f, 0.3f, 1.0f / 3.0f, 1e-7f, 1e20f, -0.0f, 0.1f},
                             {std::nanf(""), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -123456.79f}};
  // 1e20 is written in full and 1e-7 as 0.0000001, with no exponent; NaN and the infinities become
  // NaN, inf and -inf.
  EXPECT_EQ(table({report}), "1,-2.5,0.3,0.33333334,0.0000001,100000000000000000000,-0,0.1\nNaN,inf,-inf,-123456.79\n");
}

}  // namespace
}  // namespace talvo::toolkit::training
