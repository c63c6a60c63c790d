/*
 * Tests update, which re-estimates mixture weights, means and variances and duration means and
 * variances from sufficient statistics in place. Variances are floored by the global floors in
 * UpdateOptions and then by per-element floors held in the model. Records with too little evidence
 * keep their old values, a geometric mode derives durations from a ratio, and every failure leaves
 * both model and statistics bitwise unchanged.
 */
#include "hsmm/src/update.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::mixture;
using testing::same_bits;
using testing::zero_statistics;

// As the tests below show, the duration floor is 0.05 and the Gaussian floor 0.01; kGeometric
// differs only in its geometric flag.
constexpr UpdateOptions kTraining{0.05f, 0.01f, false};
constexpr UpdateOptions kGeometric{0.05f, 0.01f, true};

// One stream with a two-component mixture over one dimension and a
// one-component mixture over two dimensions; two duration states.
ModelParameters two_mixture_model() {
  ModelParameters model;
  StreamParameters stream;
  stream.weight = 1.0f;
  // A 1-dimensional two-component mixture, then a 2-dimensional one-component mixture.
  stream.emissions.push_back(mixture({0.25f, 0.75f}, {-1.0f, 1.0f}, {2.0f, 3.0f}, 1));
  stream.emissions.push_back(mixture({1.0f}, {0.5f, 0.5f}, {4.0f, 4.0f}, 2));
  model.streams = {stream};
  // State 0 has a free mean; state 1 fixes its mean at 3 while its current mean is 2.
  model.durations = {duration(7.0f, 9.0f), duration(2.0f, 1.0f, 3)};
  return model;
}

TEST(Update, MixtureBelowTheThresholdKeepsEverything) {
  ModelParameters model = two_mixture_model();
  const ModelParameters before = model;
  ModelSufficientStatistics statistics = zero_statistics(model);
  GaussianSufficientStatistics& record = statistics.streams[0].emissions[0];
  // The tiny total skips the whole mixture, even though occupancies and sums are large.
  record.total = 1e-8f;
  record.occupancy = {5.0f, 5.0f};
  record.first_order = {10.0f, 20.0f};
  record.second_order = {30.0f, 90.0f};
  ASSERT_TRUE(update(model, statistics, kTraining));
  EXPECT_TRUE(same_bits(model, before));
}

TEST(Update, ComponentBelowTheThresholdKeepsItsWeightMeansAndVariances) {
  ModelParameters model = two_mixture_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  GaussianSufficientStatistics& record = statistics.streams[0].emissions[0];
  record.total = 3.0f;
  // Component 1's 5e-8 occupancy falls below the threshold; component 0 gets mean 6 / 3 = 2.
  record.occupancy = {3.0f, 5e-8f};
  record.first_order = {6.0f, 1.0f};
  record.second_order = {15.0f, 1.0f};
  ASSERT_TRUE(update(model, statistics, kTraining));
  const GaussianMixtureParameters& updated = model.streams[0].emissions[0];
  // Weight 3 / 3 and the old 0.75: the weights are not renormalised.
  EXPECT_TRUE(same_bits(updated.weights, {1.0f, 0.75f}));
  EXPECT_TRUE(same_bits(updated.means, {2.0f, 1.0f}));
  // 15 / 3 - 2 * 2 = 1.
  EXPECT_TRUE(same_bits(updated.variances, {1.0f, 3.0f}));
}

TEST(Update, VariancesAreFlooredGloballyThenPerElement) {
  ModelParameters model = two_mixture_model();
  model.streams[0].emissions[1].variance_floors = {0.0f, 0.5f};
  ModelSufficientStatistics statistics = zero_statistics(model);
  GaussianSufficientStatistics& record = statistics.streams[0].emissions[1];
  // Ten identical frames of (0.1, 0.1): the variance comes out as rounding
  // noise, possibly negative.
  record.total = 10.0f;
  record.occupancy = {10.0f};
  record.first_order = {1.0f, 1.0f};
  record.second_order = {0.1f, 0.1f};
  ASSERT_TRUE(update(model, statistics, kTraining));
  const GaussianMixtureParameters& updated = model.streams[0].emissions[1];
  EXPECT_TRUE(same_bits(updated.means, {0.1f, 0.1f}));
  // Dimension 0 has floor 0, so the global 0.01 holds; dimension 1's own 0.5 is above the global
  // floor and wins.
  EXPECT_TRUE(same_bits(updated.variances, {0.01f, 0.5f}));
  // The weight is 10 / 10 = 1.
  EXPECT_TRUE(same_bits(updated.weights, {1.0f}));
}

TEST(Update, DurationMeansAndVariances) {
  struct Case {
    const char* name;
    std::int32_t fixed_mean;
    DurationSufficientStatistics statistics;
    UpdateOptions options;
    float mean;
    float variance;
  };
  // Durations 3 and 5 with posterior 0.5 each.
  const DurationSufficientStatistics three_and_five{4.0f, 17.0f, 1.0f};
  // Fixed mean 3: 17 - 2*3*4 + 9 = 2, the mean of 0 and 4. Free: mean 4, variance 17 - 16 = 1. A
  // variance of 16 - 16 = 0 becomes the duration floor 0.05. Geometric: first order over
  // occupancy, 1 / 4 = 0.25, gives mean and variance 4; ratio 2 would give 0.5, held at 1.
  const Case cases[] = {
      {"fixed mean: variance about 3", 3, three_and_five, kTraining, 3.0f, 2.0f},
      {"free mean", -1, three_and_five, kTraining, 4.0f, 1.0f},
      {"variance floored", -1, {4.0f, 16.0f, 1.0f}, kTraining, 4.0f, 0.05f},
      {"geometric ratio 0.25", -1, {1.0f, 0.0f, 4.0f}, kGeometric, 4.0f, 4.0f},
      {"geometric ratio 2 stays at least 1", -1, {2.0f, 0.0f, 1.0f}, kGeometric, 1.0f, 1.0f},
      {"geometric ignores the fixed mean", 3, {1.0f, 0.0f, 4.0f}, kGeometric, 4.0f, 4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelParameters model = two_mixture_model();
    model.durations[0].fixed_mean = c.fixed_mean;
    ModelSufficientStatistics statistics = zero_statistics(model);
    statistics.durations[0] = c.statistics;
    ASSERT_TRUE(update(model, statistics, c.options));
    EXPECT_TRUE(same_bits(model.durations[0].mean, c.mean));
    EXPECT_TRUE(same_bits(model.durations[0].variance, c.variance));
    // The second state had no evidence and keeps its values.
    EXPECT_TRUE(same_bits(model.durations[1].mean, 2.0f));
    EXPECT_TRUE(same_bits(model.durations[1].variance, 1.0f));
  }
}

TEST(Update, OwnDurationFloorAppliesAfterTheGlobalOne) {
  ModelParameters model = two_mixture_model();
  model.durations[0].variance_floor = 3.5f;
  ModelSufficientStatistics statistics = zero_statistics(model);
  statistics.durations[0] = {4.0f, 17.0f, 1.0f};
  ASSERT_TRUE(update(model, statistics, kTraining));
  // The variance 17 - 16 = 1 exceeds the global 0.05 but not the own floor 3.5.
  EXPECT_TRUE(same_bits(model.durations[0].variance, 3.5f));
}

TEST(Update, NegativeZeroEmissionFloorIsAccepted) {
  ModelParameters model = two_mixture_model();
  model.streams[0].emissions[0].variance_floors = {-0.0f, 0.0f};
  ModelSufficientStatistics statistics = zero_statistics(model);
  // Every floor is -0.0, which passes the nonnegativity checks.
  EXPECT_TRUE(update(model, statistics, UpdateOptions{-0.0f, -0.0f, false}));
}

// Every failure leaves the model exactly as it was, also when an earlier
// mixture or duration state was already updated on the copy.
TEST(Update, FailuresLeaveTheModelBitIdentical) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ModelParameters&, ModelSufficientStatistics&, UpdateOptions&)> change;
    const char* message;
  };
  // The skipped-mixture case shows floors are checked even where the mixture has too little
  // evidence to update. The overflow cases divide about 3e38 by 1e-6, giving about 3e44, past the
  // float maximum.
  const Case cases[] = {
      {"extra duration state", [](auto&, auto& s, auto&) { s.durations.emplace_back(); },
       "statistics stream or duration counts differ from the model"},
      {"invalid Gaussian sums", [](auto&, auto& s, auto&) { s.streams[0].emissions[1].occupancy[0] = -1.0f; },
       "Gaussian statistics contain invalid values"},
      {"NaN global floor", [&](auto&, auto&, auto& o) { o.gaussian_variance_floor = nan; },
       "variance floors must be finite and nonnegative"},
      {"negative duration floor option", [](auto&, auto&, auto& o) { o.duration_variance_floor = -0.05f; },
       "variance floors must be finite and nonnegative"},
      {"negative emission floor on a skipped mixture",
       [](auto& m, auto&, auto&) { m.streams[0].emissions[1].variance_floors[1] = -0.01f; },
       "emission variance floors must be finite and nonnegative"},
      {"weight overflows",
       [](auto&, auto& s, auto&) {
         auto& r = s.streams[0].emissions[1];
         r.total = 1e-6f;
         r.occupancy = {3e38f};
       },
       "mixture weight update overflows"},
      {"mean overflows",
       [](auto&, auto& s, auto&) {
         auto& r = s.streams[0].emissions[1];
         r.total = 1e-6f;
         r.occupancy = {1e-6f};
         r.first_order = {3e38f, 0.0f};
       },
       "Gaussian update overflows"},
      {"second moment overflows",
       [](auto&, auto& s, auto&) {
         auto& r = s.streams[0].emissions[1];
         r.total = 1.0f;
         r.occupancy = {1e-6f};
         r.second_order = {0.0f, 3e38f};
       },
       "Gaussian update overflows"},
      {"own duration floor NaN", [&](auto& m, auto&, auto&) { m.durations[1].variance_floor = nan; },
       "duration variance floor must be finite and nonnegative"},
      {"geometric ratio 0",
       [](auto&, auto& s, auto& o) {
         o.geometric = true;
         s.durations[1] = {0.0f, 0.0f, 2.0f};
       },
       "geometric update requires positive transition occupancy"},
      {"duration mean overflows", [](auto&, auto& s, auto&) { s.durations[1] = {3e38f, 0.0f, 1e-6f}; },
       "duration update overflows"},
      {"duration variance overflows", [](auto& m, auto& s, auto&) {
         // A free mean puts state 1 on the free-mean path, where 3e38 / 1e-6 overflows.
         m.durations[1].fixed_mean = -1;
         s.durations[1] = {1.0f, 3e38f, 1e-6f};
       },
       "duration update overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelParameters model = two_mixture_model();
    ModelSufficientStatistics statistics = zero_statistics(model);
    // Evidence for the first mixture and the first duration state, so that
    // a later failure has something on the copy to discard.
    GaussianSufficientStatistics& first = statistics.streams[0].emissions[0];
    first.total = 4.0f;
    first.occupancy = {2.0f, 2.0f};
    first.first_order = {1.0f, 3.0f};
    first.second_order = {4.0f, 9.0f};
    statistics.durations[0] = {4.0f, 17.0f, 1.0f};
    UpdateOptions options = kTraining;
    c.change(model, statistics, options);
    // Snapshots taken after the change, so only update's own effects are compared; the statistics
    // must be untouched as well.
    const ModelParameters before = model;
    const ModelSufficientStatistics statistics_before = statistics;
    auto updated = update(model, statistics, options);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, c.message);
    EXPECT_TRUE(same_bits(model, before));
    EXPECT_TRUE(same_bits(statistics, statistics_before));
  }
}

}  // namespace
}  // namespace talvo::hsmm
