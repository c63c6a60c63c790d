/*
 * Tests mixture_occupancies, which splits a per-frame, per-segment occupancy table over the
 * components of each segment's emission mixture in one stream. The result is a table whose cells
 * hold values only for the frames a segment covers. The split follows each component's weighted
 * likelihood of the frame at the given temperature, so at temperature 1 the parts add up to the
 * occupancy. The geometric flag drops the first and last frames and lets the final boundary fall
 * short. Inputs are checked with distinct messages, and a model prepared by prepare_scoring must
 * give the same errors and bit-identical results.
 */
#include "hsmm/src/mixture_occupancy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::mixture;
using testing::dense_table;
using testing::same_bits;

// Two segments of one one-dimensional stream; segment 0 uses a two-component
// mixture, segment 1 a single component. A third, unused mixture.
ModelParameters two_segment_model() {
  ModelParameters model;
  StreamParameters stream;
  // Segment 0's mixture has weights 0.25 and 0.75 on unit-variance components at -1 and 1.
  stream.emissions.push_back(mixture({0.25f, 0.75f}, {-1.0f, 1.0f}, {1.0f, 1.0f}, 1));
  stream.emissions.push_back(mixture({1.0f}, {4.0f}, {1.0f}, 1));
  // No segment names this mixture, yet the checks still examine it, as the error cases for its
  // dimension and variance show.
  stream.emissions.push_back(mixture({1.0f}, {0.0f}, {1.0f}, 1));
  model.streams = {stream};
  model.durations = {duration(2.0f, 1.0f)};
  return model;
}

ObservationData frames(std::vector<float> values) {
  ObservationData observation;
  observation.frames = values.size();
  observation.streams.resize(1);
  observation.streams[0].dimensions = 1;
  observation.streams[0].values = std::move(values);
  return observation;
}

SegmentationData two_segments(std::int32_t first, std::int32_t second) {
  // create(1, 2) supplies the per-segment arrays for one stream and two segments, including the
  // outgoing jumps that a failure case clears; boundaries and output states are then overwritten.
  SegmentationData segmentation = SegmentationData::create(1, 2);
  segmentation.boundaries = {first, second};
  segmentation.output_states = {{0, 1}};
  return segmentation;
}

TEST(MixtureOccupancies, SplitTheStateOccupancyOverTheComponents) {
  const ModelParameters model = two_segment_model();
  const ObservationData observation = frames({0.5f, -0.5f, 3.0f, 5.0f});
  const StateScoreTable occupancies = dense_table(4, 2, 0.5f);
  auto split = mixture_occupancies(model, observation, two_segments(2, 4), occupancies, 0, 1.0f, 0.0f, false);
  ASSERT_TRUE(split);
  // Radius 0: segment 0 holds frames 0 to 2, segment 1 frames 2 to 3.
  for (std::size_t t = 0; t < 4; ++t) {
    // Frame 2, the boundary, appears in both segments.
    EXPECT_EQ(split->get(t, 0).has_value(), t <= 2) << t;
    EXPECT_EQ(split->get(t, 1).has_value(), t >= 2) << t;
  }
  // At temperature 1 the component values add up to the occupancy, up to the
  // fast exponential and logarithm.
  const auto cell = *split->get(1, 0);
  ASSERT_EQ(cell.size(), 2u);
  // Each cell of dense_table(4, 2, 0.5f) is 0.5 here, and the component values share it.
  EXPECT_NEAR(cell[0] + cell[1], 0.5f, 1e-3f);
  // 0.5 x 0.25 e^-0.125 / (0.25 e^-0.125 + 0.75 e^-1.125)
  EXPECT_NEAR(cell[0], 0.2377f, 1e-3f);
  // Segment 1's single component takes the whole occupancy.
  EXPECT_NEAR((*split->get(3, 1))[0], 0.5f, 1e-3f);
  // Indices past the frames or the segments give no value instead of failing.
  EXPECT_FALSE(split->get(4, 0).has_value());
  EXPECT_FALSE(split->get(0, 2).has_value());
}

TEST(MixtureOccupancies, ZeroOccupancyGivesZeroComponents) {
  auto split = mixture_occupancies(two_segment_model(), frames({0.5f, -0.5f, 3.0f, 5.0f}), two_segments(2, 4),
                                   dense_table(4, 2, 0.0f), 0, 1.0f, 1.0f, false);
  ASSERT_TRUE(split);
  const auto cell = split->get(1, 0);
  ASSERT_TRUE(cell.has_value());
  // Zero occupancy gives components that are exactly +0.0 in every bit.
  for (float value : *cell) EXPECT_TRUE(same_bits(value, 0.0f));
}

TEST(MixtureOccupancies, GeometricBandSkipsTheFirstAndLastFrames) {
  const ModelParameters model = two_segment_model();
  // The last boundary may fall short of the frames with the geometric band.
  auto split = mixture_occupancies(model, frames({0.5f, -0.5f, 3.0f, 5.0f}), two_segments(2, 3),
                                   dense_table(4, 2, 0.5f), 0, 1.0f, 1.0f, true);
  ASSERT_TRUE(split);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_FALSE(split->get(0, j).has_value());
    EXPECT_FALSE(split->get(3, j).has_value());
  }
  const auto cell = split->get(1, 0);
  ASSERT_TRUE(cell.has_value());
  for (float value : *cell) EXPECT_LE(value, 0.75f);

  // In two frames each one is the first or the last, so no cell has a value.
  auto short_utterance = mixture_occupancies(model, frames({0.5f, -0.5f}), two_segments(1, 2),
                                             dense_table(2, 2, 0.5f), 0, 1.0f, 1.0f, true);
  ASSERT_TRUE(short_utterance);
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t j = 0; j < 2; ++j) EXPECT_FALSE(short_utterance->get(t, j).has_value());
  }
}

TEST(MixtureOccupancies, ChecksInOrder) {
  struct Case {
    const char* name;
    // Each case alters one argument of an otherwise valid call and names the message that must
    // come back.
    std::function<void(ModelParameters&, ObservationData&, SegmentationData&, std::size_t&, float&, bool&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"storage", [](auto&, auto& o, auto&, auto&, auto&, auto&) { o.streams[0].values.pop_back(); },
       "observation storage does not match dimensions"},
      {"jumps", [](auto&, auto&, auto& s, auto&, auto&, auto&) { s.outgoing[0].clear(); },
       "outgoing jumps must terminate with a single delta-1 transition"},
      {"stream counts", [](auto& m, auto&, auto&, auto&, auto&, auto&) { m.streams.push_back(m.streams[0]); },
       "mixture occupancy dimensions or stream counts differ"},
      {"temperature", [](auto&, auto&, auto&, auto&, auto& t, auto&) { t = -1.0f; },
       "temperature must be finite and nonnegative"},
      {"unordered", [](auto&, auto&, auto& s, auto&, auto&, auto&) { s.boundaries = {3, 2}; },
       "mixture occupancy boundaries must be ordered within the observation"},
      {"final boundary", [](auto&, auto&, auto& s, auto&, auto&, auto&) { s.boundaries = {2, 3}; },
       "final boundary must match the frame count"},
      {"stream index", [](auto&, auto&, auto&, auto& i, auto&, auto&) { i = 1; },
       "mixture occupancy stream is out of range"},
      {"emission state", [](auto&, auto&, auto& s, auto&, auto&, auto&) { s.output_states[0][1] = 3; },
       "mixture occupancy emission state is out of range"},
      {"unused mixture of another dimension",
       [](auto& m, auto&, auto&, auto&, auto&, auto&) { m.streams[0].emissions[2] = mixture({1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, 2); },
       "emission and observation dimensions differ"},
      {"zero variance", [](auto& m, auto&, auto&, auto&, auto&, auto&) { m.streams[0].emissions[2].variances[0] = 0.0f; },
       "emissions require finite means, positive variances, and nonnegative finite weights"},
      {"NaN feature", [](auto&, auto& o, auto&, auto&, auto&, auto&) { o.streams[0].values[1] = std::nanf(""); },
       "observation must have matching dimensions and finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelParameters model = two_segment_model();
    ObservationData observation = frames({0.5f, -0.5f, 3.0f, 5.0f});
    SegmentationData segmentation = two_segments(2, 4);
    std::size_t stream = 0;
    float temperature = 1.0f;
    bool geometric = false;
    c.change(model, observation, segmentation, stream, temperature, geometric);
    auto split = mixture_occupancies(model, observation, segmentation, dense_table(4, 2, 0.5f), stream,
                                     temperature, 1.0f, geometric);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message, c.message);
    // A model prepared once gives the same error, for every model whose
    // emissions can be prepared at all.
    if (auto prepared = prepare_scoring(model)) {
      // The prepared overload takes the model as well and must refuse with the identical message.
      auto once = mixture_occupancies(model, *prepared, observation, segmentation, dense_table(4, 2, 0.5f), stream,
                                      temperature, 1.0f, geometric);
      ASSERT_FALSE(once);
      EXPECT_EQ(once.error().message, c.message);
    }
  }
}

TEST(MixtureOccupancies, PreparedModelSplitsAlike) {
  const ModelParameters model = two_segment_model();
  const ModelParameters other = two_segment_model();
  auto prepared = prepare_scoring(model);
  ASSERT_TRUE(prepared);
  const ObservationData observation = frames({0.5f, -0.5f, 3.0f, 5.0f});
  for (const bool geometric : {false, true}) {
    // Occupancy 0.375 and temperature 0.5 differ from the earlier tests, and both band settings
    // are run.
    const StateScoreTable occupancies = dense_table(4, 2, 0.375f);
    auto whole = mixture_occupancies(model, observation, two_segments(2, 4), occupancies, 0, 0.5f, 1.0f, geometric);
    ASSERT_TRUE(whole);
    // Made from the model, and made from another one (the model itself is then asked).
    for (const ModelParameters* used : {&model, &other}) {
      auto once = mixture_occupancies(*used, *prepared, observation, two_segments(2, 4), occupancies, 0, 0.5f, 1.0f,
                                      geometric);
      ASSERT_TRUE(once);
      for (std::size_t t = 0; t < 4; ++t) {
        for (std::size_t j = 0; j < 2; ++j) {
          const auto a = whole->get(t, j);
          const auto b = once->get(t, j);
          ASSERT_EQ(a.has_value(), b.has_value()) << t << "," << j;
          if (a) {
            // Cells are copied into vectors so same_bits compares every component's bits.
            EXPECT_TRUE(same_bits(std::vector<float>(a->begin(), a->end()), std::vector<float>(b->begin(), b->end())));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvo::hsmm
