#include "hsmm/src/estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <limits>
#include <vector>

#include "hsmm/src/duration_occupancy.h"
#include "hsmm/src/emission.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/occupancy.h"
#include "hsmm/tests/expectation_fixtures.h"
#include "hsmm/tests/search_fixtures.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::mixture;
using testing::same_bits;
using testing::radius;
using testing::three_segments;
using testing::three_state_model;
using testing::twelve_frames;
using testing::zero_statistics;

// The state occupancies of the explicit-duration step, computed through the
// public passes.
StateScoreTable explicit_occupancies(const ModelParameters& model, const ObservationData& observation,
                                     const SegmentationData& segmentation, const HsmmOptions& options, float total) {
  auto emission = emission_log_probabilities(model, observation, segmentation, EmissionSampling::StateRadius,
                                             options.temperature, options.state_radius);
  EXPECT_TRUE(emission);
  auto forward = search_hsmm(model.durations, segmentation, *emission, options, false, nullptr);
  auto backward = backward_hsmm(model, segmentation, *emission, options);
  EXPECT_TRUE(forward && backward);
  auto durations = duration_occupancies(model, segmentation, *emission, forward->tables, *backward, total, options);
  EXPECT_TRUE(durations);
  auto occupancies = hsmm_state_occupancies(model, segmentation, *emission, *durations, options);
  EXPECT_TRUE(occupancies);
  return std::move(*occupancies);
}

TEST(ExplicitExpectation, LastSegmentReceivesNothingAndRowsSumBelowOne) {
  const ModelParameters model = three_state_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  auto likelihood = estimate_hsmm(statistics, model, twelve_frames(), three_segments(), radius(1.0f));
  ASSERT_TRUE(likelihood);
  EXPECT_TRUE(std::isfinite(*likelihood));
  EXPECT_GT(*likelihood, -100.0f);

  // The last segment's duration state and emission state stay at zero.
  EXPECT_TRUE(same_bits(statistics.durations[2].first_order, 0.0f));
  EXPECT_TRUE(same_bits(statistics.durations[2].occupancy, 0.0f));
  EXPECT_TRUE(same_bits(statistics.streams[0].emissions[2].total, 0.0f));
  // The other two segments did receive duration posteriors, centred near
  // their length of four frames.
  for (int d = 0; d < 2; ++d) {
    const DurationSufficientStatistics& sums = statistics.durations[d];
    EXPECT_GT(sums.occupancy, 0.5f) << d;
    EXPECT_NEAR(sums.first_order / sums.occupancy, 4.0f, 1.0f) << d;
  }

  const StateScoreTable occupancies =
      explicit_occupancies(model, twelve_frames(), three_segments(), radius(1.0f), *likelihood);
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_TRUE(same_bits(occupancies.at(t, 2), 0.0f)) << t;
    float sum = 0.0f;
    for (std::size_t j = 0; j < 3; ++j) sum += occupancies.at(t, j);
    EXPECT_LT(sum, 1.0f) << t;
    // Frames 0 to 8 lie in the first two segments' bands.
    if (t <= 8) {
      EXPECT_GT(sum, 0.999f) << t;
    }
  }
}

// A boundary frame lies in the ranges of both neighbouring segments; its cells
// are added once for each. Enumerate the band from its definition and compare.
TEST(ExplicitExpectation, BoundaryFramesAreCountedForBothNeighbours) {
  const ModelParameters model = three_state_model();
  const ObservationData observation = twelve_frames();
  const SegmentationData segmentation = three_segments();
  const HsmmOptions options = radius(1.0f);
  ModelSufficientStatistics statistics = zero_statistics(model);
  auto likelihood = estimate_hsmm(statistics, model, observation, segmentation, options);
  ASSERT_TRUE(likelihood);
  const StateScoreTable occupancies = explicit_occupancies(model, observation, segmentation, options, *likelihood);

  // Segment k's frames run from its start to its end boundary inclusive, each
  // with the segments within radius 1 of k.
  std::vector<double> expected(3, 0.0);
  std::vector<double> once(3, 0.0);
  const std::int32_t starts[] = {0, 4, 8};
  for (int k = 0; k < 3; ++k) {
    for (int t = starts[k]; t <= std::min(segmentation.boundaries[k], 11); ++t) {
      for (int j = std::max(k - 1, 0); j <= std::min(k + 1, 2); ++j) expected[j] += occupancies.at(t, j);
    }
  }
  for (std::size_t t = 0; t < 12; ++t) {
    for (std::size_t j = 0; j < 3; ++j) once[j] += occupancies.at(t, j);
  }
  for (std::size_t j = 0; j < 2; ++j) {
    const double total = statistics.streams[0].emissions[j].total;
    EXPECT_NEAR(total, expected[j], 1e-5) << j;
    EXPECT_GT(total, once[j]) << j;
  }
  // Segment 1 holds frames 4 and 8 almost surely; each is added twice.
  EXPECT_GT(statistics.streams[0].emissions[1].total, once[1] + 1.9);
}

TEST(GeometricExpectation, FirstAndLastFramesAreSkipped) {
  const ModelParameters model = three_state_model();
  const ObservationData observation = twelve_frames();
  const SegmentationData segmentation = three_segments();
  const float slope = 0.5f;
  ModelSufficientStatistics statistics = zero_statistics(model);
  auto likelihood = estimate_geometric(statistics, model, observation, segmentation, 1.0f, slope);
  ASSERT_TRUE(likelihood);
  EXPECT_GT(*likelihood, -100.0f);

  auto emission = emission_log_probabilities(model, observation, segmentation, EmissionSampling::LinearSlope, 1.0f,
                                             slope);
  ASSERT_TRUE(emission);
  auto forward = forward_geometric(model, segmentation, *emission, 1.0f, slope);
  auto backward = backward_geometric(model, segmentation, *emission, 1.0f, slope);
  ASSERT_TRUE(forward && backward);
  auto occupancies = geometric_occupancies(*forward, *backward, *likelihood, slope);
  auto transitions =
      geometric_transition_occupancies(model, segmentation, *emission, *forward, *backward, *likelihood, 1.0f, slope);
  ASSERT_TRUE(occupancies && transitions);

  double visited = 0.0;
  float segment_zero_cells = 0.0f;
  for (std::size_t t = 0; t < 12; ++t) {
    for (std::size_t j = 0; j < 3; ++j) {
      const bool edge = t == 0 || t == 11;
      if (edge) {
        EXPECT_TRUE(same_bits(occupancies->at(t, j), 0.0f)) << t << "," << j;
        EXPECT_FALSE(transitions->get(t, j).has_value()) << t << "," << j;
      }
      visited += occupancies->at(t, j);
      if (j == 0 && transitions->get(t, 0)) {
        EXPECT_TRUE(same_bits(*transitions->get(t, 0), 1.0f));
        segment_zero_cells += 1.0f;
      }
    }
  }
  // Segment 0's duration state gains 1.0 per band cell of segment 0.
  EXPECT_GT(segment_zero_cells, 0.0f);
  EXPECT_TRUE(same_bits(statistics.durations[0].first_order, segment_zero_cells));
  double totals = 0.0;
  for (const GaussianSufficientStatistics& record : statistics.streams[0].emissions) totals += record.total;
  EXPECT_NEAR(totals, visited, 1e-4);
  // Frames 1 to 10, each row summing to about 1.
  EXPECT_NEAR(totals, 10.0, 0.05);
}

// A sparse record holding copies of the given records of `whole`.
SparseSufficientStatistics sparse_copy(const ModelSufficientStatistics& whole, std::size_t emission,
                                       std::size_t duration) {
  SparseSufficientStatistics sparse;
  sparse.streams.resize(whole.streams.size());
  sparse.streams[0].emplace(emission, whole.streams[0].emissions[emission]);
  sparse.durations.emplace(duration, whole.durations[duration]);
  return sparse;
}

// Every failure, including an utterance that no path can explain and sums
// that overflow once added, leaves the statistics exactly as they were: the
// whole record given to a step on its own, the whole record given to a step
// with a prepared model, and a sparse record, which also drops the records it
// made for the step. All three report the same error.
TEST(Expectation, FailuresLeaveTheStatisticsBitIdentical) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // At temperature 0 every score is 0, so features of 1.5e19 still give a
  // path, and their squares (2.25e38 a frame) overflow the sums.
  const auto huge_segment = [](auto&, auto& x, auto&, auto& o) {
    o.temperature = 0.0f;
    for (std::size_t t = 2; t < 11; ++t) x.streams[0].values[t] = 1.5e19f;
  };
  struct Case {
    const char* name;
    bool geometric;
    std::function<void(ModelParameters&, ObservationData&, SegmentationData&, HsmmOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"explicit: every duration below its minimum", false,
       [](auto& m, auto&, auto&, auto&) {
         for (auto& d : m.durations) d.minimum = 100;
       },
       "no path survives the pruning band in the expectation step"},
      {"geometric: slope 0 scores nothing after frame 0", true,
       [](auto&, auto&, auto&, auto& o) { o.state_radius = 0.0f; },
       "no path survives the pruning band in the expectation step"},
      {"explicit: NaN feature", false, [&](auto&, auto& x, auto&, auto&) { x.streams[0].values[5] = nan; },
       "observation must have matching dimensions and finite values"},
      {"explicit: last boundary short", false, [](auto&, auto&, auto& s, auto&) { s.boundaries[2] = 11; },
       "final segment boundary must match the frame count"},
      {"explicit: negative radius", false, [](auto&, auto&, auto&, auto& o) { o.state_radius = -1.0f; },
       "state pruning radius must be finite and nonnegative"},
      {"geometric: duration state out of range", true, [](auto&, auto&, auto& s, auto&) { s.duration_states[1] = 7; },
       "duration state is out of range"},
      {"geometric: emission state out of range", true, [](auto&, auto&, auto& s, auto&) { s.output_states[0][1] = 3; },
       "emission state is out of range"},
      {"explicit: no segments", false, [](auto&, auto&, auto& s, auto&) { s = SegmentationData::create(1, 0); },
       "emission sampling requires positive frame and state counts"},
      {"explicit: emission values refused", false,
       [](auto& m, auto&, auto&, auto&) { m.streams[0].emissions[2].variances[0] = -1.0f; },
       "emissions require finite means, positive variances, and nonnegative finite weights"},
      {"explicit: sums overflow", false, huge_segment, "Gaussian statistics contain invalid values"},
      {"geometric: sums overflow", true, huge_segment, "Gaussian statistics contain invalid values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelParameters model = three_state_model();
    ObservationData observation = twelve_frames();
    SegmentationData segmentation = three_segments();
    HsmmOptions options = radius(1.0f);
    options.state_radius = c.geometric ? 0.5f : 1.0f;  // the slope, in geometric rows
    c.change(model, observation, segmentation, options);
    ModelSufficientStatistics statistics = zero_statistics(model);
    statistics.durations[0] = {1.0f, 2.0f, 3.0f};
    statistics.streams[0].emissions[1].total = 5.0f;
    const ModelSufficientStatistics before = statistics;
    ModelSufficientStatistics given_prepared = statistics;
    SparseSufficientStatistics sparse = sparse_copy(statistics, 1, 0);
    const SparseSufficientStatistics sparse_before = sparse;
    const PreparedExpectation prepared(model);
    const auto step = [&](auto& target, const auto& with) {
      return c.geometric ? estimate_geometric(target, with, observation, segmentation, options.temperature,
                                              options.state_radius)
                         : estimate_hsmm(target, with, observation, segmentation, options);
    };
    auto alone = step(statistics, model);
    auto once = step(given_prepared, prepared);
    auto into_sparse = step(sparse, prepared);
    for (const auto* likelihood : {&alone, &once, &into_sparse}) {
      ASSERT_FALSE(*likelihood);
      EXPECT_EQ(likelihood->error().message, c.message);
    }
    EXPECT_TRUE(same_bits(statistics, before));
    EXPECT_TRUE(same_bits(given_prepared, before));
    EXPECT_TRUE(sparse == sparse_before);
  }
}

// The steps with a prepared model, into a whole record or into sparse ones,
// add exactly what the steps on their own add: utterance after utterance into
// one record, and per utterance into its own record merged in order, as the
// training files are, whole or in parts as the workers merge them.
TEST(Expectation, PreparedAndSparseStepsAddTheSameBits) {
  std::size_t succeeded = 0;
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    std::mt19937 rng(seed);
    const ModelParameters model = testing::random_model(rng, 2, 7, 6);
    std::vector<ObservationData> observations;
    std::vector<SegmentationData> segmentations;
    std::uniform_int_distribution<std::size_t> frames(6, 40);
    std::uniform_int_distribution<std::size_t> segments(2, 6);
    for (int u = 0; u < 4; ++u) {
      const std::size_t length = frames(rng);
      observations.push_back(testing::random_observation(rng, model, length));
      segmentations.push_back(testing::random_segmentation(rng, model, length, std::min(segments(rng), length), seed % 3 == 0));
    }
    const PreparedExpectation prepared(model);
    for (const bool geometric : {false, true}) {
      SCOPED_TRACE(std::to_string(seed) + (geometric ? " geometric" : " explicit"));
      HsmmOptions options = radius(1.0f + static_cast<float>(seed % 3));
      options.temperature = seed % 2 == 0 ? 1.0f : 0.625f;
      const auto step = [&](auto& target, const auto& with, std::size_t u) {
        return geometric ? estimate_geometric(target, with, observations[u], segmentations[u], options.temperature, 0.5f)
                         : estimate_hsmm(target, with, observations[u], segmentations[u], options);
      };
      ModelSufficientStatistics alone = zero_statistics(model);
      ModelSufficientStatistics once = zero_statistics(model);
      SparseSufficientStatistics sparse;
      ModelSufficientStatistics merged_whole = zero_statistics(model);
      std::vector<SparseSufficientStatistics> files;
      for (std::size_t u = 0; u < observations.size(); ++u) {
        auto a = step(alone, model, u);
        auto b = step(once, prepared, u);
        auto c = step(sparse, prepared, u);
        ModelSufficientStatistics file_whole = zero_statistics(model);
        SparseSufficientStatistics file_sparse;
        auto d = step(file_whole, model, u);
        auto e = step(file_sparse, prepared, u);
        for (const auto* other : {&b, &c, &d, &e}) {
          ASSERT_EQ(other->ok(), a.ok());
          if (a) {
            EXPECT_TRUE(same_bits(**other, *a));
          } else {
            EXPECT_EQ(other->error().message, a.error().message);
          }
        }
        if (!a) continue;
        ++succeeded;
        merged_whole.merge(file_whole);
        files.push_back(std::move(file_sparse));
      }
      EXPECT_TRUE(same_bits(once, alone));
      ModelSufficientStatistics from_sparse = zero_statistics(model);
      from_sparse.merge(sparse);
      EXPECT_TRUE(same_bits(from_sparse, alone));
      for (const std::size_t parts : {1u, 2u, 3u, 8u}) {
        ModelSufficientStatistics merged = zero_statistics(model);
        for (std::size_t part = 0; part < parts; ++part) {
          for (const SparseSufficientStatistics& file : files) merged.merge_part(file, part, parts);
        }
        EXPECT_TRUE(same_bits(merged, merged_whole)) << parts;
      }
    }
  }
  EXPECT_GT(succeeded, 60u);
}

// With one segment, that segment is the last: the step succeeds and adds
// nothing but zeros.
TEST(ExplicitExpectation, SingleSegmentAddsNothing) {
  const ModelParameters model = three_state_model();
  SegmentationData one = SegmentationData::create(1, 1);
  one.boundaries = {12};
  ModelSufficientStatistics statistics = zero_statistics(model);
  auto likelihood = estimate_hsmm(statistics, model, twelve_frames(), one, radius(1.0f));
  ASSERT_TRUE(likelihood);
  EXPECT_GT(*likelihood, -1e6f);
  EXPECT_TRUE(same_bits(statistics, zero_statistics(model)));
}

TEST(Expectation, StatisticsOfAnotherModelAreRefused) {
  const ModelParameters model = three_state_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  statistics.durations.pop_back();
  auto likelihood = estimate_hsmm(statistics, model, twelve_frames(), three_segments(), radius(1.0f));
  ASSERT_FALSE(likelihood);
  EXPECT_EQ(likelihood.error().message, "statistics stream or duration counts differ from the model");
}

}  // namespace
}  // namespace talvo::hsmm
