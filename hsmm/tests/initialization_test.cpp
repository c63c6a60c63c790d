#include "hsmm/src/initialization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::mixture;
using testing::same_bits;
using testing::zero_statistics;

// One one-dimensional stream with two single-component emission states and
// a two-component one; two duration states.
ModelParameters counting_model() {
  ModelParameters model;
  StreamParameters stream;
  stream.weight = 1.0f;
  stream.emissions.push_back(mixture({1.0f}, {0.0f}, {1.0f}, 1));
  stream.emissions.push_back(mixture({1.0f}, {0.0f}, {1.0f}, 1));
  stream.emissions.push_back(mixture({0.5f, 0.5f}, {0.0f, 1.0f}, {1.0f, 1.0f}, 1));
  model.streams = {stream};
  model.durations = {duration(1.0f, 1.0f), duration(1.0f, 1.0f)};
  return model;
}

ObservationData frames_of(std::vector<float> values) {
  ObservationData observation;
  observation.frames = values.size();
  ObservationStreamData stream;
  stream.dimensions = 1;
  stream.values = std::move(values);
  observation.streams.push_back(std::move(stream));
  return observation;
}

SegmentationData segments(std::vector<std::int32_t> boundaries, std::vector<std::int32_t> durations,
                          std::vector<std::int32_t> outputs) {
  SegmentationData segmentation;
  segmentation.boundaries = std::move(boundaries);
  segmentation.duration_states = std::move(durations);
  segmentation.output_states = {std::move(outputs)};
  segmentation.outgoing.assign(segmentation.boundaries.size(), std::vector<JumpParameters>{JumpParameters{1, 1.0f}});
  return segmentation;
}

TEST(InitializationCounts, ThreeFramesOfOneTwoThree) {
  const ModelParameters model = counting_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  // Segment 0 covers frames 0..2 (values 1, 2, 3); segment 1 is empty; frame
  // 3 lies after the last boundary and is not counted.
  ASSERT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f, 3.0f, 100.0f}),
                                     segments({3, 3}, {0, 1}, {0, 1})));
  const GaussianSufficientStatistics& counted = statistics.streams[0].emissions[0];
  EXPECT_TRUE(same_bits(counted.total, 3.0f));
  EXPECT_TRUE(same_bits(counted.occupancy, {3.0f}));
  EXPECT_TRUE(same_bits(counted.first_order, {6.0f}));
  EXPECT_TRUE(same_bits(counted.second_order, {14.0f}));
  const DurationSufficientStatistics& length = statistics.durations[0];
  EXPECT_TRUE(same_bits(length.first_order, 3.0f));
  EXPECT_TRUE(same_bits(length.second_order, 9.0f));
  EXPECT_TRUE(same_bits(length.occupancy, 1.0f));
  // The empty segment adds 0, 0 and 1 to its duration state, nothing else.
  EXPECT_TRUE(same_bits(statistics.durations[1].first_order, 0.0f));
  EXPECT_TRUE(same_bits(statistics.durations[1].occupancy, 1.0f));
  EXPECT_TRUE(same_bits(statistics.streams[0].emissions[1].total, 0.0f));

  // Counts accumulate over utterances.
  ASSERT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f, 3.0f}), segments({3}, {0}, {0})));
  EXPECT_TRUE(same_bits(statistics.streams[0].emissions[0].first_order, {12.0f}));
  EXPECT_TRUE(same_bits(statistics.durations[0].occupancy, 2.0f));
}

TEST(InitializationCounts, UnusedTwoComponentMixtureIsAccepted) {
  const ModelParameters model = counting_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  EXPECT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f}), segments({1, 2}, {0, 0}, {0, 1})));
}

::testing::AssertionResult same_record(const GaussianSufficientStatistics& a, const GaussianSufficientStatistics& b) {
  for (auto result : {same_bits(a.first_order, b.first_order), same_bits(a.second_order, b.second_order),
                      same_bits(a.occupancy, b.occupancy), same_bits(a.total, b.total)}) {
    if (!result) return result;
  }
  if (a.dimensions != b.dimensions) return ::testing::AssertionFailure() << "dimensions differ";
  return ::testing::AssertionSuccess();
}

TEST(InitializationCounts, PooledSumsAreWhatGlobalTyingGathers) {
  const ModelParameters model = counting_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  ModelSufficientStatistics without_pool = zero_statistics(model);
  ModelSufficientStatistics tied = zero_statistics(model);
  PooledStatistics pooled;
  // Frames spread over states 0 and 1 (one segment empty, one frame after
  // the last boundary), in two utterances; global tying counts the same
  // segments all in state 0.
  const ObservationData first = frames_of({0.1f, 2.5f, -3.0f, 7.25f, 100.0f});
  const ObservationData second = frames_of({1.0f / 3.0f, 0.2f});
  const SegmentationData first_segments = segments({1, 1, 4}, {0, 1, 0}, {1, 0, 1});
  const SegmentationData second_segments = segments({2}, {1}, {0});
  for (auto* pair : {&first, &second}) {
    const SegmentationData& split = pair == &first ? first_segments : second_segments;
    SegmentationData all_in_zero = split;
    std::fill(all_in_zero.output_states[0].begin(), all_in_zero.output_states[0].end(), 0);
    ASSERT_TRUE(collect_initialization(statistics, model, *pair, split, &pooled));
    ASSERT_TRUE(collect_initialization(without_pool, model, *pair, split));
    ASSERT_TRUE(collect_initialization(tied, model, *pair, all_in_zero));
  }
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_TRUE(same_record(pooled[0], tied.streams[0].emissions[0]));
  EXPECT_TRUE(same_bits(pooled[0].total, 6.0f));
  // Pooling changes nothing in the per-state counts.
  EXPECT_TRUE(same_bits(statistics, without_pool));
}

TEST(InitializationCounts, PooledFailuresLeaveBothBitIdentical) {
  const ModelParameters model = counting_model();
  struct Case {
    const char* name;
    std::function<void(PooledStatistics&, ObservationData&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"pooled of two streams", [](auto& p, auto&) { p.push_back(p.front()); }, "initialization stream counts differ"},
      {"pooled of another dimension",
       [](auto& p, auto&) {
         p[0].dimensions = 2;
         p[0].first_order.push_back(0.0f);
         p[0].second_order.push_back(0.0f);
       },
       "initialization feature dimensions differ"},
      {"pooled of two components", [](auto& p, auto&) { p[0].occupancy.push_back(0.0f); },
       "initialization requires single-component emissions"},
      {"utterance refused", [](auto&, auto& o) { o.streams[0].values[0] = std::numeric_limits<float>::infinity(); },
       "initialization observations must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSufficientStatistics statistics = zero_statistics(model);
    PooledStatistics pooled;
    ASSERT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f}), segments({2}, {0}, {0}), &pooled));
    ObservationData observation = frames_of({1.0f, 2.0f, 3.0f, 4.0f});
    c.change(pooled, observation);
    const ModelSufficientStatistics before = statistics;
    const PooledStatistics pooled_before = pooled;
    auto counted = collect_initialization(statistics, model, observation, segments({2, 4}, {0, 1}, {0, 1}), &pooled);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message, c.message);
    EXPECT_TRUE(same_bits(statistics, before));
    ASSERT_EQ(pooled.size(), pooled_before.size());
    for (std::size_t k = 0; k < pooled.size(); ++k) EXPECT_TRUE(same_record(pooled[k], pooled_before[k]));
  }
}

TEST(InitializationCounts, FailuresLeaveTheStatisticsBitIdentical) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ModelSufficientStatistics&, ObservationData&, SegmentationData&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"statistics of another model", [](auto& s, auto&, auto&) { s.durations.pop_back(); },
       "statistics stream or duration counts differ from the model"},
      {"no observation stream", [](auto&, auto& o, auto&) { o.streams.clear(); },
       "an observation requires at least one stream"},
      {"storage short", [](auto&, auto& o, auto&) { o.streams[0].values.pop_back(); },
       "observation storage does not match dimensions"},
      {"inconsistent segmentation", [](auto&, auto&, auto& g) { g.duration_states.pop_back(); },
       "segmentation arrays have inconsistent lengths"},
      {"bad jumps", [](auto&, auto&, auto& g) { g.outgoing[0].clear(); },
       "outgoing jumps must terminate with a single delta-1 transition"},
      {"no output-state list", [](auto&, auto&, auto& g) { g.output_states.clear(); },
       "initialization stream counts differ"},
      {"negative first boundary", [](auto&, auto&, auto& g) { g.boundaries[0] = -1; },
       "initialization boundaries are unordered or out of range"},
      {"unordered boundaries", [](auto&, auto&, auto& g) { g.boundaries = {3, 2}; },
       "initialization boundaries are unordered or out of range"},
      {"boundary beyond the frames", [](auto&, auto&, auto& g) { g.boundaries[1] = 5; },
       "initialization boundaries are unordered or out of range"},
      {"duration state", [](auto&, auto&, auto& g) { g.duration_states[1] = 2; },
       "initialization duration state is out of range"},
      {"emission state", [](auto&, auto&, auto& g) { g.output_states[0][1] = -1; },
       "initialization emission state is out of range"},
      {"two components used", [](auto&, auto&, auto& g) { g.output_states[0][1] = 2; },
       "initialization requires single-component emissions"},
      {"feature dimensions", [](auto&, auto& o, auto&) {
         o.streams[0].dimensions = 2;
         o.frames = 2;
       },
       "initialization feature dimensions differ"},
      {"NaN feature after the last boundary",
       [&](auto&, auto& o, auto& g) {
         g.boundaries[1] = 3;
         o.streams[0].values[3] = nan;
       },
       "initialization observations must be finite"},
      {"sums overflow", [](auto&, auto& o, auto&) { o.streams[0].values = {3e38f, 3e38f, 0.0f, 0.0f}; },
       "Gaussian statistics contain invalid values"},
  };
  const ModelParameters model = counting_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSufficientStatistics statistics = zero_statistics(model);
    statistics.durations[0] = {1.0f, 1.0f, 1.0f};
    ObservationData observation = frames_of({1.0f, 2.0f, 3.0f, 4.0f});
    SegmentationData segmentation = segments({2, 4}, {0, 1}, {0, 1});
    c.change(statistics, observation, segmentation);
    const ModelSufficientStatistics before = statistics;
    auto counted = collect_initialization(statistics, model, observation, segmentation);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message, c.message);
    EXPECT_TRUE(same_bits(statistics, before));
  }
}

}  // namespace
}  // namespace talvo::hsmm
