/*
 * Tests the preparation step that turns model parameters into cached, ready-to-score forms. It
 * covers per-stream Gaussian normalizers for every mixture, and per-duration-state log-probability
 * caches scaled by a weight and a temperature. prepare_duration_states ties these together,
 * validating the options, the model shape, the emissions and then each selected state.
 * PreparedHsmmDurations serves lookups from the cache and computes durations past its end by the
 * same rule. The expected numbers are the log densities for mean 5 and variance 4 that
 * probability_test.cpp pins separately.
 */
#include "hsmm/src/preparation.h"

#include <gtest/gtest.h>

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

// Stream 0 holds two single-component, one-dimension mixtures and has weight 1. Stream 1 holds one
// two-component mixture and has weight 0.5. Duration states 0 and 2 have no minimum; state 1 has
// minimum 3.
ModelParameters two_stream_model() {
  ModelParameters model;
  model.streams.push_back({{mixture({1.0f}, {0.0f}, {1.0f}), mixture({1.0f}, {1.0f}, {2.0f})}, 1.0f});
  model.streams.push_back({{mixture({0.5f, 0.5f}, {0.0f, 1.0f}, {1.0f, 1.0f})}, 0.5f});
  model.durations = {duration_state(5.0f, 4.0f), duration_state(5.0f, 4.0f, 3), duration_state(2.0f, 1.0f)};
  return model;
}

TEST(PrepareEmissions, PreparesEveryMixtureOfEveryStream) {
  const ModelParameters model = two_stream_model();
  auto prepared = prepare_emissions(model.streams);
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->size(), 2u);
  ASSERT_EQ((*prepared)[0].size(), 2u);
  // The prepared mixture points at the model's own mixture, so the model must outlive the prepared
  // result.
  EXPECT_EQ((*prepared)[0][1].mixture, &model.streams[0].emissions[1]);
  // The normalizers are bit for bit what gaussian_normalizers computes for the same mixture.
  EXPECT_TRUE(same_bits((*prepared)[1][0].normalizers, *gaussian_normalizers(model.streams[1].emissions[0])));
}

TEST(PrepareEmissions, StopsAtTheFirstBadStreamInOrder) {
  ModelParameters model = two_stream_model();
  model.streams[0].emissions[1].variances[0] = -1.0f;
  model.streams[1].weight = NaN;
  // Stream 0's bad variance is reported, not stream 1's NaN weight, because streams are checked in
  // order.
  EXPECT_EQ(prepare_emissions(model.streams).error().message,
            "emissions require finite means, positive variances, and nonnegative finite weights");
  // Stream 0's own weight is now bad as well, and it wins over that stream's bad variance, so a
  // stream's weight is checked before its mixtures.
  model.streams[0].weight = -1.0f;
  EXPECT_EQ(prepare_emissions(model.streams).error().message, "stream weights must be finite and nonnegative");
  model.streams[0].weight = -0.0f;  // passes
  model.streams[0].emissions[1].variances[0] = 1.0f;
  // With stream 0 now valid, stream 1's NaN weight is the first fault.
  EXPECT_EQ(prepare_emissions(model.streams).error().message, "stream weights must be finite and nonnegative");
}

TEST(DurationPreparation, CachesEveryDurationUpToTheCount) {
  // Options are count 8, weight 1, temperature 1, so the cache has one entry for each duration
  // from 0 to 7 frames. With mean 5 and variance 4 the log density is −0.5·ln(8π) − (d − 5)²/8.
  // That makes the normalizer and cache[5] −1.6120857; durations 3 and 7 are 0.5 lower and
  // duration 1 is 2 lower.
  auto prepared = DurationPreparation::create(duration_state(5.0f, 4.0f), {8, 1.0f, 1.0f});
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->cache.size(), 8u);
  EXPECT_TRUE(same_bits(prepared->normalizer, -1.6120857f));
  EXPECT_TRUE(same_bits(prepared->cache[5], -1.6120857f));
  EXPECT_TRUE(same_bits(prepared->cache[3], -2.1120858f));
  EXPECT_TRUE(same_bits(prepared->cache[7], -2.1120858f));
  EXPECT_TRUE(same_bits(prepared->cache[1], -3.6120858f));

  auto tempered = DurationPreparation::create(duration_state(5.0f, 4.0f), {8, 2.0f, 0.5f});
  // The weight of 2 and the temperature of 0.5 both multiply the log density.
  EXPECT_TRUE(same_bits(tempered->cache[5], 0.5f * (2.0f * -1.6120857f)));
}

TEST(DurationPreparation, BelowTheMinimumIsImpossibleAtEveryTemperature) {
  for (const float temperature : {1.0f, 0.0f, 0.5f, 2.0f}) {
    auto prepared = DurationPreparation::create(duration_state(5.0f, 4.0f, 3), {6, 1.0f, temperature});
    ASSERT_TRUE(prepared.ok());
    EXPECT_TRUE(same_bits(prepared->cache[0], LOG_ZERO)) << temperature;
    EXPECT_TRUE(same_bits(prepared->cache[1], LOG_ZERO)) << temperature;
    EXPECT_TRUE(same_bits(prepared->cache[2], LOG_ZERO)) << temperature;
    // At temperature 0 the value at the minimum is exactly +0.0. A plain product 0 × −2.1120858
    // would give −0.0, which same_bits would reject.
    const float at_minimum = temperature == 0.0f ? 0.0f : temperature * -2.1120858f;
    EXPECT_TRUE(same_bits(prepared->cache[3], at_minimum)) << temperature;
  }
}

TEST(DurationPreparation, ChecksOptionsThenTheState) {
  const std::string_view options = "invalid duration preparation options";
  const std::string_view state = "duration requires a finite mean and positive variance";
  struct Case {
    const char* name;
    DurationParameters duration;
    DurationPreparationOptions options;
    std::string_view message;
  };
  // The first row pairs an oversized count with a NaN mean and still expects the options message,
  // which shows the options are checked before the state. A count of 2^31 is the first value past
  // the 32-bit signed range.
  const std::vector<Case> cases = {
      {"count beyond 32 bits", duration_state(NaN, 1.0f), {2147483648u, 1.0f, 1.0f}, options},
      {"negative weight", duration_state(1.0f, 1.0f), {3, -1.0f, 1.0f}, options},
      {"nan temperature", duration_state(1.0f, 1.0f), {3, 1.0f, NaN}, options},
      {"negative temperature", duration_state(1.0f, 1.0f), {3, 1.0f, -0.5f}, options},
      {"nan mean", duration_state(NaN, 1.0f), {3, 1.0f, 1.0f}, state},
      {"zero variance", duration_state(1.0f, 0.0f), {3, 1.0f, 1.0f}, state},
  };
  for (const Case& c : cases) {
    auto prepared = DurationPreparation::create(c.duration, c.options);
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().message, c.message) << c.name;
  }
  // −0.0 counts as nonnegative for both the weight and the temperature.
  EXPECT_TRUE(DurationPreparation::create(duration_state(1.0f, 1.0f), {3, -0.0f, -0.0f}).ok());
}

TEST(PrepareDurationStates, PreparesEachSelectedStateOnce) {
  const ModelParameters model = two_stream_model();
  // Options are count 4, weight 1, temperature 1. States 2, 0 and 2 are selected, with state 2
  // repeated.
  auto prepared = prepare_duration_states(model, {4, 1.0f, 1.0f}, {2, 0, 2});
  ASSERT_TRUE(prepared.ok());
  // There is one slot per model duration state, and only selected states are prepared; a repeated
  // selection is accepted.
  ASSERT_EQ(prepared->durations.size(), 3u);
  EXPECT_TRUE(prepared->durations[0].has_value());
  EXPECT_FALSE(prepared->durations[1].has_value());
  EXPECT_EQ(prepared->durations[2]->duration, &model.durations[2]);
  // Emissions are prepared for both streams even though only duration states were selected, and
  // the result keeps a pointer to the model.
  EXPECT_EQ(prepared->emissions.size(), 2u);
  EXPECT_EQ(prepared->model, &model);

  EXPECT_EQ(prepare_duration_states(model, {4, 1.0f, 1.0f}, {0, 3}).error().message,
            "selected duration state is out of range");
}

TEST(PrepareDurationStates, ChecksOptionsShapesEmissionsThenStates) {
  // Four faults are planted at once and removed one at a time. Each call shows which check comes
  // next: options, then model shape, then emission weights, then the selected duration states.
  ModelParameters model = two_stream_model();
  model.durations[0].variance = 0.0f;
  model.streams[0].weight = NaN;
  model.streams[1].emissions[0].means.pop_back();
  EXPECT_EQ(prepare_duration_states(model, {4, NaN, 1.0f}, {0}).error().message,
            "invalid duration preparation options");
  EXPECT_EQ(prepare_duration_states(model, {4, 1.0f, 1.0f}, {0}).error().message,
            "parameter lengths do not match dimensions");
  model.streams[1].emissions[0].means.push_back(1.0f);
  EXPECT_EQ(prepare_duration_states(model, {4, 1.0f, 1.0f}, {0}).error().message,
            "stream weights must be finite and nonnegative");
  model.streams[0].weight = 1.0f;
  EXPECT_EQ(prepare_duration_states(model, {4, 1.0f, 1.0f}, {0}).error().message,
            "duration requires a finite mean and positive variance");
  // Selecting only state 1 skips state 0's zero variance, so unselected states are not checked.
  EXPECT_TRUE(prepare_duration_states(model, {4, 1.0f, 1.0f}, {1}).ok());
}

TEST(PreparedHsmmDurations, ReadsTheCacheAndComputesBeyondIt) {
  const ModelParameters model = two_stream_model();
  // A cache of 4 durations at temperature 0.5, for states 0 and 1.
  auto prepared = prepare_duration_states(model, {4, 1.0f, 0.5f}, {0, 1});
  ASSERT_TRUE(prepared.ok());
  const PreparedHsmmDurations source{*prepared};
  EXPECT_TRUE(same_bits(*source.log_probability(0, 3), prepared->durations[0]->preparation.cache[3]));
  // Beyond the 4 cached durations, by the same rule.
  EXPECT_TRUE(same_bits(*source.log_probability(0, 5), 0.5f * -1.6120857f));
  EXPECT_TRUE(same_bits(*source.log_probability(0, 7), 0.5f * -2.1120858f));
  // State 1 has minimum 3, so a duration of 2 frames gives LOG_ZERO.
  EXPECT_TRUE(same_bits(*source.log_probability(1, 2), LOG_ZERO));

  const std::string_view missing = "prepared duration state is out of range";
  EXPECT_EQ(source.log_probability(2, 1).error().message, missing);  // not selected
  EXPECT_EQ(source.log_probability(3, 1).error().message, missing);  // no such state
  // A duration must fit a 32-bit signed frame count: 2^31 is refused, while 2^31 − 1 is accepted
  // and computed past the cache.
  EXPECT_EQ(source.log_probability(0, 2147483648u).error().message, "duration exceeds the legacy frame range");
  EXPECT_TRUE(source.log_probability(0, 2147483647u).ok());
}

}  // namespace
}  // namespace talvo::hsmm
