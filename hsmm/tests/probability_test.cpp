/*
 * Tests the probability primitives. These are per-component Gaussian normalizers, the mixture log
 * probability of one observation frame under a temperature, and the Gaussian log probability of a
 * duration in frames. Where a computation is exact, the expected values are exact float bit
 * patterns. Where the mixture sum goes through the fast exponential and logarithm, the tests use
 * tolerances. Each function's refusals are checked in the order they fire: shape before values,
 * and state before arguments.
 */
#include "hsmm/src/probability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "hsmm/src/scalar.h"
#include "hsmm/tests/search_fixtures.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration_state;
using testing::mixture;
using testing::same_bits;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(GaussianNormalizers, SumsTheLogVariancesPerComponent) {
  // -ln(2 pi) - ln(8 pi), each step rounded to 32 bits.
  auto n = gaussian_normalizers(mixture({1.0f}, {0.0f, 1.0f}, {1.0f, 4.0f}));
  ASSERT_TRUE(n.ok());
  // One component gives one normalizer, even though the mixture has two dimensions.
  ASSERT_EQ(n->size(), 1u);
  EXPECT_TRUE(same_bits((*n)[0], -5.0620484f));
}

TEST(GaussianNormalizers, ChecksShapeThenValuesInOrder) {
  const std::string_view values = "emissions require finite means, positive variances, and nonnegative finite weights";
  struct Case {
    const char* name;
    GaussianMixtureParameters mixture;
    std::string_view message;
  };
  // Dimension count 2^31 with data sized for one dimension: the 32-bit limit is reported instead
  // of the length mismatch, so it is checked first.
  GaussianMixtureParameters too_wide = mixture({1.0f}, {0.0f}, {1.0f});
  too_wide.dimensions = 2147483648u;
  // Two dimensions with one floor missing; the means and variances have the right length.
  GaussianMixtureParameters short_floors = mixture({1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f});
  short_floors.variance_floors.pop_back();
  // All value rows share one message: NaN mean, zero or infinite variance, negative or infinite
  // weight.
  const std::vector<Case> cases = {
      {"no components", mixture({}, {}, {}), "mixture count and dimensions must be positive"},
      {"beyond 32 bits", too_wide, "dimensions exceed the legacy format"},
      {"short floors", short_floors, "parameter lengths do not match dimensions"},
      {"nan mean", mixture({1.0f}, {NaN}, {1.0f}), values},
      {"zero variance", mixture({1.0f}, {0.0f}, {0.0f}), values},
      {"infinite variance", mixture({1.0f}, {0.0f}, {INF}), values},
      {"negative weight", mixture({-1.0f}, {0.0f}, {1.0f}), values},
      {"infinite weight", mixture({INF}, {0.0f}, {1.0f}), values},
  };
  for (const Case& c : cases) {
    auto n = gaussian_normalizers(c.mixture);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().message, c.message) << c.name;
  }
  // -0.0 is a nonnegative weight; a subnormal variance is positive.
  EXPECT_TRUE(gaussian_normalizers(mixture({-0.0f}, {0.0f}, {1e-40f})).ok());
}

TEST(LogProbability, SingleComponentIsExactAndTempered) {
  const auto m = mixture({1.0f}, {0.0f, 1.0f}, {1.0f, 4.0f});
  // Pairs the normalizers with a pointer to m; the view reads both, so m must stay alive while the
  // view is used.
  const PreparedGaussianParameters prepared{*gaussian_normalizers(m), &m};
  const PreparedGaussianView view(prepared);
  const std::vector<float> x = {1.0f, 2.0f};
  // 0.5 x -5.0620484 - 0.5 x 1.25 in 64 bits.
  EXPECT_TRUE(same_bits(view.component_log_density(x, 0), -3.1560242f));
  EXPECT_TRUE(same_bits(*view.log_probability(x, 1.0f), -3.1560242f));
  // Temperature 0.5 halves the log density exactly.
  EXPECT_TRUE(same_bits(*view.log_probability(x, 0.5f), -1.5780121f));
  // Temperature 0 and −0 both give +0.0, not a signed product.
  EXPECT_TRUE(same_bits(*view.log_probability(x, 0.0f), 0.0f));
  EXPECT_TRUE(same_bits(*view.log_probability(x, -0.0f), 0.0f));
}

TEST(LogProbability, SeveralComponentsUseTheFastApproximations) {
  // Two components in one dimension, with weights 0.25 and 0.75. The reference mixes the exact
  // component densities in double precision.
  const auto m = mixture({0.25f, 0.75f}, {0.0f, 2.0f}, {1.0f, 0.5f});
  const PreparedGaussianParameters prepared{*gaussian_normalizers(m), &m};
  const PreparedGaussianView view(prepared);
  const std::vector<float> x = {1.5f};
  const double exact = std::log(0.25 * std::exp(static_cast<double>(view.component_log_density(x, 0))) +
                                0.75 * std::exp(static_cast<double>(view.component_log_density(x, 1))));
  // The fast exponential and logarithm are approximations: a few 1e-4.
  EXPECT_NEAR(*view.log_probability(x, 1.0f), exact, 1e-3);

  // Far from every component the fast exponential's floor holds the sum up.
  const std::vector<float> far = {1e4f};
  // At x = 10^4 every term sits at the fast exponential's floor of 1.1755178e-38. The weights sum
  // to 1, so the result is about ln(1.1755e-38) ≈ −87.3365.
  EXPECT_NEAR(*view.log_probability(far, 1.0f), -87.3365, 1e-3);
  // Weights all 0: the logarithm of 0 by the bit-pattern formula.
  const auto silent = mixture({0.0f, 0.0f}, {0.0f, 2.0f}, {1.0f, 0.5f});
  const PreparedGaussianParameters silent_prepared{*gaussian_normalizers(silent), &silent};
  // Zero weights make the sum zero, so the result is fast_log(0) itself, about −88.03, not
  // LOG_ZERO.
  EXPECT_TRUE(same_bits(*PreparedGaussianView(silent_prepared).log_probability(x, 1.0f), fast_log(0.0f)));
  EXPECT_NEAR(fast_log(0.0f), -88.029694, 1e-4);
}

TEST(LogProbability, RefusesBadFramesBeforeBadTemperatures) {
  const auto m = mixture({1.0f}, {0.0f}, {1.0f});
  const PreparedGaussianParameters prepared{*gaussian_normalizers(m), &m};
  const PreparedGaussianView view(prepared);
  const std::string_view frame = "observation must have matching dimensions and finite values";
  const std::string_view temperature = "temperature must be finite and nonnegative";
  // Two values for a one-dimension mixture.
  EXPECT_EQ(view.log_probability(std::vector<float>{1.0f, 2.0f}, 1.0f).error().message, frame);
  // Checked even at temperature 0, and before the temperature.
  EXPECT_EQ(view.log_probability(std::vector<float>{NaN}, 0.0f).error().message, frame);
  EXPECT_EQ(view.log_probability(std::vector<float>{INF}, -1.0f).error().message, frame);
  // With a good frame, the temperature checks fire: negative, NaN and infinite temperatures are
  // all refused.
  EXPECT_EQ(view.log_probability(std::vector<float>{0.0f}, -1.0f).error().message, temperature);
  EXPECT_EQ(view.log_probability(std::vector<float>{0.0f}, NaN).error().message, temperature);
  EXPECT_EQ(view.log_probability(std::vector<float>{0.0f}, INF).error().message, temperature);
}

TEST(DurationLogProbability, GaussianOverFramesWithMinimum) {
  const DurationParameters d = duration_state(5.0f, 4.0f);
  struct Case {
    float frames;
    float expected;
  };
  // For frames 5, 3, 7 and 1, the term (d − 5)²/8 is 0, 0.5, 0.5 and 2, subtracted from
  // −0.5·ln(8π) = −1.6120857.
  for (const Case& c : {Case{5.0f, -1.6120857f}, Case{3.0f, -2.1120858f}, Case{7.0f, -2.1120858f},
                        Case{1.0f, -3.6120858f}}) {
    EXPECT_TRUE(same_bits(*duration_log_probability(d, c.frames, 1.0f), c.expected)) << c.frames;
  }
  // The third argument multiplies the log density.
  EXPECT_TRUE(same_bits(*duration_log_probability(d, 5.0f, 2.0f), 2.0f * -1.6120857f));
  // Below the minimum: the log-domain zero, not weighted; the maximum plays no part.
  const DurationParameters bounded = duration_state(5.0f, 4.0f, 3, 4);
  // Below minimum 3 the result is LOG_ZERO, not scaled by the 0.5 weight.
  EXPECT_TRUE(same_bits(*duration_log_probability(bounded, 2.0f, 0.5f), LOG_ZERO));
  EXPECT_TRUE(same_bits(*duration_log_probability(bounded, 3.0f, 1.0f), -2.1120858f));
  // 7 frames is above maximum 4 yet is scored normally.
  EXPECT_TRUE(same_bits(*duration_log_probability(bounded, 7.0f, 1.0f), -2.1120858f));
}

TEST(DurationLogProbability, RefusesBadStatesThenBadArguments) {
  const std::string_view state = "duration requires a finite mean and positive variance";
  const std::string_view arguments = "duration and weight must be finite";
  // NaN frames together with a NaN mean report the state, so the state is checked first.
  EXPECT_EQ(duration_log_probability(duration_state(NaN, 1.0f), NaN, 1.0f).error().message, state);
  EXPECT_EQ(duration_log_probability(duration_state(1.0f, 0.0f), 1.0f, 1.0f).error().message, state);
  EXPECT_EQ(duration_log_probability(duration_state(1.0f, INF), 1.0f, 1.0f).error().message, state);
  EXPECT_EQ(duration_log_probability(duration_state(1.0f, 1.0f), INF, 1.0f).error().message, arguments);
  EXPECT_EQ(duration_log_probability(duration_state(1.0f, 1.0f), 1.0f, NaN).error().message, arguments);
}

}  // namespace
}  // namespace talvo::hsmm
