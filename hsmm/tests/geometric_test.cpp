/*
 * Tests for the banded search over segments with geometric durations, where each segment's
 * duration mean fixes a log stay and a log leave probability. Search::create checks its inputs in
 * a fixed order and derives those probabilities and the band width. The forward, Viterbi and
 * backward passes run over an emission score table of frames by segments, stored row-major as t *
 * segments + j. Small hand-made cases pin exact values, and random cases compare the banded passes
 * bit for bit with dense references, the AVX2 row kernels with the baseline ones, and Viterbi with
 * brute-force enumeration.
 */
#include "hsmm/src/geometric.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/tests/search_fixtures.h"
#include "hsmm/tests/search_reference.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration_state;
using testing::same_bits;
using testing::score_table;
using testing::segmentation;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Z = LOG_ZERO;

// Builds a model holding only duration states, one per listed mean, because every test supplies
// emission scores directly as a table.
ModelParameters means(std::vector<float> values) {
  ModelParameters model;
  for (const float mean : values) model.durations.push_back(duration_state(mean, 1.0f));
  return model;
}

// Mean 10 gives leave ln(1/10) = -2.3025851 and stay ln(9/10) = -0.10536054; mean 2 splits evenly.
// Mean 0.5 yields the same pair as mean 1.01, as the expected values show.
TEST(GeometricSearch, StayAndLeaveComeFromTheMean) {
  const ModelParameters model = means({10.0f, 2.0f, 0.5f, 1.01f});
  const SegmentationData s = segmentation({1, 2, 3, 4}, {0, 1, 2, 3});
  const StateScoreTable emis = score_table(std::vector<float>(16, 0.0f), 4, 4);
  auto search = Search::create(model, s, emis, 1.0f, 0.3f);
  ASSERT_TRUE(search.ok());
  // The values as printed to eight digits.
  const std::vector<std::pair<double, double>> expected = {
      {-0.10536054, -2.3025851}, {-0.69314718, -0.69314718}, {-4.6151205, -0.0099503279}, {-4.6151205, -0.0099503279}};
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_NEAR(search->stay[j], expected[j].first, 1e-7) << j;
    EXPECT_NEAR(search->leave[j], expected[j].second, 1e-7) << j;
  }
  // The band width is slope times segment count, truncated toward zero.
  EXPECT_EQ(search->width, 1u);  // 0.3 x 4 = 1.2
  auto warm = Search::create(model, s, emis, 2.0f, 0.0f);
  // Temperature 2 doubles the stay log probability exactly, and slope 0 gives width 0.
  EXPECT_EQ(warm->stay[1], 2.0 * search->stay[1]);
  EXPECT_EQ(warm->width, 0u);
}

TEST(GeometricSearch, ChecksRunInOrder) {
  // The NaN mean on duration state 1 is the last fault found, once every earlier check passes.
  ModelParameters model = means({2.0f, NaN});
  // Duration state 5 is out of range for two means. This segmentation has three segments while the
  // emission table has two.
  SegmentationData s = segmentation({1, 2, 3}, {0, 5, 1});
  // Clearing the outgoing list of the last segment removes the delta-1 terminator the check
  // demands.
  s.outgoing[2].clear();
  // One extra duration state makes the arrays' lengths disagree, which is checked first of all.
  s.duration_states.push_back(0);
  const StateScoreTable emis = score_table(std::vector<float>(8, 0.0f), 4, 2);
  float temperature = -1.0f;
  float slope = 0.5f;
  // Each step repairs only the fault just reported, so the next create call reaches the following
  // check; the list order is therefore the validation order.
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"segmentation arrays have inconsistent lengths", [&] { s.duration_states.pop_back(); }},
      {"outgoing jumps must terminate with a single delta-1 transition", [&] { s.outgoing[2] = {{1, 1.0f}}; }},
      {"emission state count differs from the segmentation", [&] { s = segmentation({1, 2}, {5, 1}); }},
      {"inference temperature and pruning slope must be finite and nonnegative", [&] { temperature = -0.0f; }},
      {"duration state is out of range", [&] { s.duration_states[0] = 0; }},
      {"duration mean must be finite", [&] { model.durations[1].mean = 3.0f; }},
  };
  for (const auto& [message, mend] : steps) {
    auto search = Search::create(model, s, emis, temperature, slope);
    ASSERT_FALSE(search.ok()) << message;
    EXPECT_EQ(search.error().message, message);
    mend();
  }
  // A temperature of -0.0 is accepted as nonnegative; NaN and infinity are rejected.
  EXPECT_TRUE(Search::create(model, s, emis, temperature, slope).ok());
  EXPECT_FALSE(Search::create(model, s, emis, 1.0f, NaN).ok());
  EXPECT_FALSE(Search::create(model, s, emis, std::numeric_limits<float>::infinity(), 0.0f).ok());
}

TEST(GeometricSearch, ViterbiFollowsTheEmissions) {
  // Mean 2: stay and leave both ln 0.5.
  const StateScoreTable emis = score_table({0, -5, 0, -5, -5, 0, -5, 0}, 4, 2);
  auto found = viterbi_geometric(means({2.0f}), segmentation({3, 4}, {0, 0}), emis, 1.0f, 1.0f);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (std::vector<std::size_t>{0, 0, 1, 1}));
  // Boundaries are exclusive segment ends, so segment 0 covers frames 0 and 1.
  EXPECT_EQ(found->boundaries, (std::vector<std::size_t>{2, 4}));
  EXPECT_TRUE(same_bits(found->score, -2.0794415f));
  EXPECT_TRUE(same_bits(found->forward.at(1, 0), -0.6931472f));
  // Forward(2, 1) is forward(1, 0) plus leave plus a zero emission, 2 x ln 0.5.
  EXPECT_TRUE(same_bits(found->forward.at(2, 1), -1.3862944f));
}

TEST(GeometricSearch, TiesStayInTheSegment) {
  // With zero emissions and stay equal to leave, paths 0,0,1 and 0,1,1 score the same. The trace
  // back from frame 2 prefers staying in segment 1, so frame 1 lands in segment 1.
  auto found = viterbi_geometric(means({2.0f}), segmentation({1, 3}, {0, 0}),
                                 score_table(std::vector<float>(6, 0.0f), 3, 2), 1.0f, 1.0f);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(found->boundaries, (std::vector<std::size_t>{1, 3}));
}

TEST(GeometricSearch, SingleFrame) {
  auto one = viterbi_geometric(means({2.0f}), segmentation({1}, {0}), score_table({-3.5f}, 1, 1), 1.0f, 0.3f);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->path, (std::vector<std::size_t>{0}));
  EXPECT_EQ(one->boundaries, (std::vector<std::size_t>{1}));
  // One frame and one segment: no transition is added, so the score is the emission itself.
  EXPECT_TRUE(same_bits(one->score, -3.5f));
  // With one frame, no path can reach the second segment, and the search fails with this message.
  auto two = viterbi_geometric(means({2.0f}), segmentation({1, 1}, {0, 0}), score_table({-1.0f, -1.0f}, 1, 2), 1.0f,
                               0.3f);
  EXPECT_EQ(two.error().message, "best path does not begin in the first state");
  auto after = backward_geometric(means({2.0f}), segmentation({1, 1}, {0, 0}), score_table({-1.0f, -1.0f}, 1, 2),
                                  1.0f, 0.3f);
  // The backward table is still built, and its last frame is 0 for every segment.
  EXPECT_TRUE(same_bits(after->dense(), {0.0f, 0.0f}));
}

TEST(GeometricSearch, BandWidthDecidesWhetherAPathSurvives) {
  const ModelParameters model = means({2.0f});
  const SegmentationData s = segmentation({2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, std::vector<std::int32_t>(10, 0));
  const StateScoreTable emis = score_table(std::vector<float>(200, 0.0f), 20, 10);
  // Slope 0: nothing after frame 0 is visited.
  EXPECT_EQ(viterbi_geometric(model, s, emis, 1.0f, 0.0f).error().message,
            "no complete path survives the inference constraints");
  // Only the last frame row holds zeros; every earlier cell stays LOG_ZERO because the slope-0
  // band excludes it.
  auto after = backward_geometric(model, s, emis, 1.0f, 0.0f);
  std::vector<float> expected(200, Z);
  for (std::size_t j = 0; j < 10; ++j) expected[19 * 10 + j] = 0.0f;
  EXPECT_TRUE(same_bits(after->dense(), expected));
  // 0.05 x 10 truncates to 0, but a positive slope keeps one segment each side.
  auto narrow = viterbi_geometric(model, s, emis, 1.0f, 0.05f);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow->boundaries.back(), 20u);
  // More segments than frames: the last segment is out of reach.
  EXPECT_EQ(viterbi_geometric(model, s, score_table(std::vector<float>(50, 0.0f), 5, 10), 1.0f, 1.0f).error().message,
            "no complete path survives the inference constraints");
}

// One random utterance, whose emission table is computed with the same temperature and slope later
// given to the search.
struct RandomCase {
  ModelParameters model;
  SegmentationData segments;
  StateScoreTable emission;
  float temperature;
  float slope;
};

RandomCase random_case(std::mt19937& rng, std::size_t frames, std::size_t segments, float slope) {
  RandomCase c;
  c.model = testing::random_model(rng, 1 + rng() % 2, 3, 3);
  const ObservationData features = testing::random_observation(rng, c.model, frames);
  c.segments = testing::random_segmentation(rng, c.model, frames, segments, false);
  // Temperature 1 appears twice, so it is drawn half the time, and 0 and 0.5 a quarter each.
  const float temperatures[] = {1.0f, 0.5f, 0.0f, 1.0f};
  c.temperature = temperatures[rng() % 4];
  c.slope = slope;
  c.emission = *emission_log_probabilities(c.model, features, c.segments, EmissionSampling::LinearSlope,
                                           c.temperature, slope);
  return c;
}

TEST(GeometricSearch, BandedPassesMatchDenseTablesBitForBit) {
  std::mt19937 rng(29);
  const float slopes[] = {0.0f, 0.1f, 0.3f, 0.5f, 2.0f};
  // The last trials draw bands wider than the row kernels' eight lanes.
  for (int trial = 0; trial < 200; ++trial) {
    // Frames and segments are drawn independently, so many cases have more segments than frames
    // and no complete path.
    const std::size_t frames = 1 + rng() % 40;
    const std::size_t segments = 1 + rng() % (trial < 150 ? 10 : 40);
    const RandomCase c = random_case(rng, frames, segments, slopes[rng() % 5]);
    auto search = Search::create(c.model, c.segments, c.emission, c.temperature, c.slope);
    ASSERT_TRUE(search.ok());
    const std::vector<float> emis = c.emission.dense();
    for (const bool viterbi : {true, false}) {
      // Both the max (Viterbi) and the log-sum recursions are checked against the dense reference
      // on every trial.
      auto forward = search->forward(viterbi);
      ASSERT_TRUE(forward.ok());
      const auto dense = testing::dense_geometric_forward(emis, frames, segments, *search, viterbi);
      EXPECT_TRUE(same_bits(forward->scores.dense(), dense.entry)) << trial;
      if (viterbi) {
        for (std::size_t t = 0; t < frames; ++t) {
          for (std::size_t j = 0; j < segments; ++j) {
            // In Viterbi mode each cell's recorded predecessor must equal the dense reference's
            // choice, not only its score.
            EXPECT_EQ(forward->predecessor(t, j), dense.entry_source[t * segments + j]) << trial;
          }
        }
      } else {
        // The sum pass records no steps, since nothing is traced back from it.
        EXPECT_TRUE(forward->steps.empty());
      }
    }
    auto after = backward_geometric(c.model, c.segments, c.emission, c.temperature, c.slope);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(same_bits(after->dense(), testing::dense_geometric_backward(emis, frames, segments, *search))) << trial;
  }
}

TEST(GeometricSearch, RowKernelsMatchTheScalarCells) {
  // Rows of every length up to 40 segments (tails past the eight lanes)
  // mixing ordinary scores, -1e15, infinities, both zeros and NaN; the AVX2
  // kernels must give the baseline's bits and steps.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  const detail::GeometricKernels baseline = detail::baseline_geometric_kernels();
  const detail::GeometricKernels avx2 = detail::avx2_geometric_kernels();
  constexpr float INF = std::numeric_limits<float>::infinity();
  std::mt19937 rng(31);
  const float specials[] = {Z, 0.0f, -0.0f, NaN, INF, -INF, 1e30f};
  // About one draw in twelve is a special value, one more is LOG_ZERO, and the rest fall in [-4.5,
  // 1.5] in steps of 0.003.
  const auto draw = [&] {
    const std::uint32_t r = rng() % 12;
    if (r == 0) return specials[rng() % 7];
    if (r == 1) return Z;
    return static_cast<float>(static_cast<int>(rng() % 2001) - 1500) * 0.003f;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t count = 1 + rng() % 40;
    // previous, stay and leave hold count + 1 entries while the outputs hold count, as the row
    // structures are handed them.
    std::vector<float> previous(count + 1), emissions(count);
    std::vector<double> stay(count + 1), leave(count + 1);
    for (float& v : previous) v = draw();
    for (float& v : emissions) v = draw();
    // Stay is sometimes exactly 0.0 and leave sometimes -0.0, so signed zeros pass through the
    // kernels' double arithmetic.
    for (double& v : stay) v = rng() % 9 == 0 ? 0.0 : -0.001 * static_cast<double>(rng() % 5000);
    for (double& v : leave) v = rng() % 9 == 0 ? -0.0 : -0.001 * static_cast<double>(rng() % 5000);
    for (const bool viterbi : {true, false}) {
      std::vector<float> want(count), got(count);
      std::vector<std::int8_t> want_steps(count), got_steps(count);
      const detail::ForwardRow plain{previous.data(), stay.data(), leave.data(), emissions.data(), count,
                                     want.data(),     want_steps.data()};
      const detail::ForwardRow wide{previous.data(), stay.data(), leave.data(), emissions.data(), count,
                                    got.data(),      got_steps.data()};
      (viterbi ? baseline.viterbi : baseline.sum)(plain);
      (viterbi ? avx2.viterbi : avx2.sum)(wide);
      EXPECT_TRUE(same_bits(got, want)) << trial << " viterbi " << viterbi;
      if (viterbi) {
        EXPECT_EQ(got_steps, want_steps) << trial;
      }
    }
    std::vector<float> want(count), got(count);
    baseline.backward({previous.data(), stay.data(), leave.data(), count, want.data()});
    avx2.backward({previous.data(), stay.data(), leave.data(), count, got.data()});
    EXPECT_TRUE(same_bits(got, want)) << trial << " backward";
  }
}

TEST(GeometricSearch, ViterbiScoreIsTheBestOverEveryPath) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t frames = 1 + rng() % 9;
    const std::size_t segments = 1 + rng() % 4;
    const RandomCase c = random_case(rng, frames, segments, 1.0f);
    auto search = Search::create(c.model, c.segments, c.emission, c.temperature, c.slope);
    const std::vector<float> emis = c.emission.dense();
    // Every path: a segment per frame from 0 to N - 1 in steps of 0 or 1,
    // scored in the order of the recursion.
    const auto score = [&](const std::vector<std::size_t>& path) {
      float alpha = emis[0];
      for (std::size_t t = 1; t < frames; ++t) {
        const std::size_t j = path[t];
        const double step = path[t - 1] == j ? search->stay[j] : search->leave[j - 1];
        alpha = static_cast<float>(static_cast<double>(alpha) + step) + emis[t * segments + j];
      }
      return alpha;
    };
    float best = Z;
    // Bit t - 1 of moves says whether frame t advances a segment, so all 2^(frames - 1) monotone
    // paths from segment 0 are enumerated, at most 256 for nine frames.
    for (std::size_t moves = 0; moves < (std::size_t{1} << (frames - 1)); ++moves) {
      std::vector<std::size_t> path(frames, 0);
      for (std::size_t t = 1; t < frames; ++t) path[t] = path[t - 1] + ((moves >> (t - 1)) & 1);
      // Only paths that finish in the last segment count as complete.
      if (path.back() != segments - 1) continue;
      const float s = score(path);
      if (s > best) best = s;
    }
    auto found = viterbi_geometric(c.model, c.segments, c.emission, c.temperature, c.slope);
    // When no complete path beats LOG_ZERO, Viterbi must report failure instead of a score.
    if (!(best > Z)) {
      EXPECT_FALSE(found.ok()) << trial;
      continue;
    }
    ASSERT_TRUE(found.ok()) << trial << " " << found.error().message;
    EXPECT_TRUE(same_bits(found->score, best)) << trial;
    // The returned path, rescored independently, must reproduce the reported score bit for bit.
    EXPECT_TRUE(same_bits(score(found->path), found->score)) << trial;
    for (std::size_t j = 0; j + 1 < segments; ++j) {
      // For each segment j, frame boundaries[j] - 1 is its last frame and frame boundaries[j]
      // opens segment j + 1.
      EXPECT_EQ(found->path[found->boundaries[j] - 1], j) << trial;
      EXPECT_EQ(found->path[found->boundaries[j]], j + 1) << trial;
    }
  }
}

TEST(GeometricSearch, WorkspaceReusedAcrossUtterancesChangesNothing) {
  // One workspace serves utterances of different sizes and slopes in turn,
  // growing and shrinking: path, boundaries, score and error must equal
  // those of a pass that keeps its whole table, in either order. Slope 0
  // leaves most utterances without a path, so failures come between
  // successes.
  struct Sizes {
    std::size_t frames;
    std::size_t segments;
    float slope;
  };
  const std::pair<Sizes, Sizes> pairs[] = {
      {{120, 30, 0.3f}, {9, 3, 2.0f}},   // long, then short
      {{40, 7, 0.1f}, {35, 7, 0.5f}},    // similar sizes, different bands
      {{1, 1, 0.3f}, {60, 20, 0.0f}},    // a single frame, then a one-segment band
      {{1, 3, 0.3f}, {50, 45, 2.0f}},    // one frame for three segments, then rows wider than the lanes
  };
  std::mt19937 rng(43);
  for (int trial = 0; trial < 25; ++trial) {
    for (const auto& [first, second] : pairs) {
      const RandomCase cases[] = {random_case(rng, first.frames, first.segments, first.slope),
                                  random_case(rng, second.frames, second.segments, second.slope)};
      // Reference results come from calls without a workspace, so the table is kept whole.
      Result<GeometricAlignment, ModelError> whole[] = {
          viterbi_geometric(cases[0].model, cases[0].segments, cases[0].emission, cases[0].temperature,
                            cases[0].slope),
          viterbi_geometric(cases[1].model, cases[1].segments, cases[1].emission, cases[1].temperature,
                            cases[1].slope),
      };
      // Both orders visit each case after the other one, so the workspace is reused both after
      // growing and after shrinking.
      for (const auto& order : {std::vector<int>{0, 1, 0}, std::vector<int>{1, 0, 1}}) {
        GeometricWorkspace workspace;
        for (const int k : order) {
          const RandomCase& c = cases[k];
          const std::string what = "trial " + std::to_string(trial) + " frames " +
                                   std::to_string(c.emission.frames()) + " order from " + std::to_string(order[0]);
          auto got = viterbi_geometric(c.model, c.segments, c.emission, c.temperature, c.slope, workspace);
          const auto& want = whole[k];
          ASSERT_EQ(got.ok(), want.ok()) << what;
          if (!want.ok()) {
            EXPECT_EQ(got.error().message, want.error().message) << what;
            continue;
          }
          EXPECT_EQ(got->path, want->path) << what;
          EXPECT_EQ(got->boundaries, want->boundaries) << what;
          EXPECT_TRUE(same_bits(got->score, want->score)) << what;
          // A pass run with a workspace returns no forward table.
          EXPECT_TRUE(got->forward.empty()) << what;
        }
      }
    }
  }
}

TEST(GeometricSearch, ForwardAndBackwardAgreeOnTheLikelihood) {
  // backward(0, 0) + emis(0, 0) sums every path that ends in any segment,
  // as does the log-sum of the forward table's last frame; the log-add table
  // (steps of 0.001) makes them agree to a few thousandths.
  std::mt19937 rng(37);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t frames = 2 + rng() % 20;
    const std::size_t segments = 1 + rng() % 6;
    const RandomCase c = random_case(rng, frames, segments, 2.0f);
    auto forward = forward_geometric(c.model, c.segments, c.emission, c.temperature, c.slope);
    auto after = backward_geometric(c.model, c.segments, c.emission, c.temperature, c.slope);
    ASSERT_TRUE(forward.ok() && after.ok());
    float ends = Z;
    // Log-adding the last frame over every segment totals all paths, whichever segment they end
    // in.
    for (std::size_t j = 0; j < segments; ++j) ends = Scalar::log_add(ends, forward->at(frames - 1, j));
    // Backward at (0, 0) excludes frame 0's emission, so it is added back before comparing the
    // totals.
    EXPECT_NEAR(after->at(0, 0) + c.emission.at(0, 0), ends, 0.02) << trial;
  }
}

}  // namespace
}  // namespace talvo::hsmm
