/*
 * Tests the geometric occupancy computations. They take forward and backward log-score tables of
 * frames × segments plus a total log score. From these they give per-cell occupancies inside a
 * pruning band, and the occupancy of entering each segment. The tables are filled with zeros so
 * that every in-band cell has a known value. Duration states come from a chain in which segment k
 * uses duration state k. The failure table pins the order in which
 * geometric_transition_occupancies checks its arguments.
 */
#include "hsmm/src/occupancy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hsmm/src/scalar.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::dense_table;
using testing::same_bits;

// A model holding only count duration states, each with the given mean and variance 1; no streams
// are needed here.
ModelParameters durations_with_mean(float mean, std::size_t count) {
  ModelParameters model;
  model.durations.assign(count, duration(mean, 1.0f));
  return model;
}

// A segmentation in which segment k uses duration state k, so its length lines up with the state
// count from durations_with_mean.
SegmentationData chain(std::size_t segments) {
  SegmentationData segmentation = SegmentationData::create(0, segments);
  for (std::size_t k = 0; k < segments; ++k) segmentation.duration_states[k] = static_cast<std::int32_t>(k);
  return segmentation;
}

TEST(GeometricOccupancies, OnlyInnerFramesOfTheSlopeBandAreVisited) {
  // All log scores 0 and total 0: every visited cell has occupancy 1.
  const StateScoreTable zeros = dense_table(6, 3, 0.0f);
  auto occupancies = geometric_occupancies(zeros, zeros, 0.0f, 0.34f);
  ASSERT_TRUE(occupancies);
  for (std::size_t t = 0; t < 6; ++t) {
    for (std::size_t j = 0; j < 3; ++j) {
      // w = 1, m = floor(t * 3 / 6), segments [m - 1, m + 1): frame 1 visits
      // segment 0, frames 2 and 3 segments 0 and 1, frame 4 segments 1 and 2.
      const bool visited = (t == 1 && j == 0) || ((t == 2 || t == 3) && j <= 1) || (t == 4 && j >= 1);
      // Cells outside the band, and all cells of the first and last frames, must be exactly zero,
      // not merely small.
      EXPECT_TRUE(same_bits(occupancies->at(t, j), visited ? 1.0f : 0.0f)) << t << "," << j;
    }
  }

  // With one or two frames there is no inner frame, so every cell stays zero even at slope 1.
  for (std::size_t frames : {1u, 2u}) {
    const StateScoreTable tiny = dense_table(frames, 3, 0.0f);
    auto none = geometric_occupancies(tiny, tiny, 0.0f, 1.0f);
    ASSERT_TRUE(none);
    for (float value : none->dense()) EXPECT_TRUE(same_bits(value, 0.0f));
  }
  // At slope 0 no cell is visited, so the whole 6-frame table stays zero.
  auto flat = geometric_occupancies(zeros, zeros, 0.0f, 0.0f);
  ASSERT_TRUE(flat);
  for (float value : flat->dense()) EXPECT_TRUE(same_bits(value, 0.0f));
}

TEST(GeometricOccupancies, EnteringPosteriorsUseTheLeaveScoreOfThePreviousSegment) {
  const StateScoreTable zeros = dense_table(6, 3, 0.0f);
  const SegmentationData segmentation = chain(3);
  // Runs the transition computation on all-zero tables with total 0 and slope 1. Only the shared
  // duration mean and the temperature vary.
  auto enter_with = [&](float mean, float temperature) {
    auto transitions = geometric_transition_occupancies(durations_with_mean(mean, 3), segmentation, zeros, zeros,
                                                        zeros, 0.0f, temperature, 1.0f);
    EXPECT_TRUE(transitions);
    return std::move(*transitions);
  };
  const TransitionOccupancies two = enter_with(2.0f, 1.0f);
  // exp(ln(1/2)) from the table, and 1.0 for segment 0.
  EXPECT_TRUE(same_bits(*two.get(2, 1), Scalar::negative_exponential(static_cast<float>(std::log(0.5)))));
  EXPECT_TRUE(same_bits(*two.get(2, 0), 1.0f));
  // The first and last frames have no entering value for any segment: get returns an empty
  // optional there.
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_FALSE(two.get(0, j).has_value());
    EXPECT_FALSE(two.get(5, j).has_value());
  }
  // A mean below 1.01 is raised to it before the leave score is formed.
  const TransitionOccupancies short_mean = enter_with(0.5f, 1.0f);
  const TransitionOccupancies floor_mean = enter_with(1.01f, 1.0f);
  // Means 0.5 and 1.01 must give bit-identical results at frame 3, segment 2.
  EXPECT_TRUE(same_bits(*short_mean.get(3, 2), *floor_mean.get(3, 2)));
  // Temperature 0 makes leaving free.
  EXPECT_TRUE(same_bits(*enter_with(10.0f, 0.0f).get(3, 2), 1.0f));
}

TEST(GeometricOccupancies, Failures) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const StateScoreTable zeros = dense_table(6, 3, 0.0f);
  const StateScoreTable other = dense_table(5, 3, 0.0f);
  struct Case {
    const char* name;
    ModelParameters model;
    SegmentationData segmentation;
    const StateScoreTable* backward;
    float total;
    float temperature;
    float slope;
    const char* message;
  };
  // Segment 2 is pointed at duration state 3, one past the three states in the model.
  SegmentationData out_of_range = chain(3);
  out_of_range.duration_states[2] = 3;
  // Rows follow the check order: table shapes, then the total and the slope (which share one
  // message), then the segmentation length against the table's segments, then the temperature,
  // then each segment's duration state and its mean. Each row breaks one thing while keeping the
  // earlier checks passing. For example, the "segments" row gives 2 segments for a table with 3
  // segment columns.
  const Case cases[] = {
      {"shapes", durations_with_mean(2.0f, 3), chain(3), &other, 0.0f, 1.0f, 1.0f,
       "occupancy forward/backward dimensions differ"},
      {"total", durations_with_mean(2.0f, 3), chain(3), &zeros, nan, 1.0f, 1.0f,
       "occupancy total must be finite and pruning slope finite and nonnegative"},
      {"slope", durations_with_mean(2.0f, 3), chain(3), &zeros, 0.0f, 1.0f, -0.5f,
       "occupancy total must be finite and pruning slope finite and nonnegative"},
      {"segments", durations_with_mean(2.0f, 3), chain(2), &zeros, 0.0f, 1.0f, 1.0f,
       "transition occupancy dimensions differ"},
      {"temperature", durations_with_mean(2.0f, 3), chain(3), &zeros, 0.0f, -1.0f, 1.0f,
       "temperature must be finite and nonnegative"},
      {"duration state", durations_with_mean(2.0f, 3), out_of_range, &zeros, 0.0f, 1.0f, 1.0f,
       "duration state is out of range"},
      {"NaN mean", durations_with_mean(nan, 3), chain(3), &zeros, 0.0f, 1.0f, 1.0f, "duration mean must be finite"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the row's name.
    SCOPED_TRACE(c.name);
    auto transitions =
        geometric_transition_occupancies(c.model, c.segmentation, zeros, zeros, *c.backward, c.total, c.temperature, c.slope);
    ASSERT_FALSE(transitions);
    EXPECT_EQ(transitions.error().message, c.message);
  }
}

}  // namespace
}  // namespace talvo::hsmm
