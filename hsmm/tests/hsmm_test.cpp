/*
 * Tests the explicit-duration HSMM alignment: how duration limits and per-segment duration tables
 * are prepared, with and without a prepared cache, then the forward Viterbi and log-sum passes,
 * the backward pass, the vector exit kernels and backtracking into a path. Small hand-built cases
 * fix exact scores, tie-breaking and error messages. Seeded random cases compare the banded passes
 * bit for bit against dense reference passes, a brute-force walk over every path and scalar
 * recursions written out here. The bits match only because every reference repeats the passes'
 * addition order: a segment entered at frame u ending at t scores (table[d] + emissions of t down
 * to u+1) + entry, where the entry already holds u's emission.
 */
#include "hsmm/src/hsmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hsmm/src/emission.h"
#include "hsmm/src/scalar.h"
#include "hsmm/src/transitions.h"
#include "hsmm/tests/search_fixtures.h"
#include "hsmm/tests/search_reference.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration_state;
using testing::same_bits;
using testing::score_table;
using testing::segmentation;
using Path = std::vector<PathSegment>;

// Used to poison inputs and to check that a NaN term changes nothing or fails a check.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// The log-zero floor: the score of an impossible duration, entry or exit, and the value an empty
// accumulation starts from.
constexpr float Z = LOG_ZERO;

// Only the duration states are filled in; every other model field keeps its default, which is all
// the duration and search entry points read here.
ModelParameters durations_only(std::vector<DurationParameters> durations) {
  ModelParameters model;
  model.durations = std::move(durations);
  return model;
}

// Leaves every other option at its default, so duration_extra and duration_extra_factor keep the
// defaults the table-size tests rely on (30 and 1 in the 50 = 30 + 2 x 10 case).
HsmmOptions options(float temperature = 1.0f, float radius = 5.0f) {
  HsmmOptions o;
  o.temperature = temperature;
  o.state_radius = radius;
  return o;
}

::testing::AssertionResult same_bits(const std::vector<std::int32_t>& banded, const std::vector<std::int64_t>& dense) {
  // Overload for back-pointer tables: the banded pass stores int32 sources and starts, the dense
  // reference int64, so values are compared one by one and the first differing index is reported.
  if (banded.size() != dense.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (banded[i] != dense[i]) return ::testing::AssertionFailure() << "at " << i << ": " << banded[i] << " != " << dense[i];
  }
  return ::testing::AssertionSuccess();
}

// duration_limit gives the table size for a segment: the larger of (duration_extra + factor x 2 x
// length) and mean + 2 standard deviations, truncated, floored at 0 and capped at maximum + 1.
// Cases traced: 30 + 1 x 2 x 10 = 50 beats 5 + 2 x 2 = 9; a maximum of 10 caps at 11; a NaN factor
// drops the length term, leaving 9; -20 + 2 gives 0; 2.5 + 2 x 0.5 = 3.5 truncates to 3.
TEST(DurationLimit, LargerOfSpreadAndLengthCappedAboveTheMaximum) {
  // One row of the table-driven test; `expected` counts table entries, so durations 0 to expected
  // - 1 can be scored.
  struct Case {
    const char* name;
    std::int32_t length;
    DurationParameters duration;
    std::size_t extra;
    float factor;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"extra and twice the length", 10, duration_state(5.0f, 4.0f), 30, 1.0f, 50},
      {"maximum 10 scores up to 10 frames", 10, duration_state(5.0f, 4.0f, 0, 10), 30, 1.0f, 11},
      {"maximum 1 scores one frame", 10, duration_state(5.0f, 4.0f, 0, 1), 30, 1.0f, 2},
      {"mean plus two deviations", 3, duration_state(5.0f, 4.0f), 0, 0.0f, 9},
      {"nan length term", 3, duration_state(5.0f, 4.0f), 0, NaN, 9},
      {"negative is none", 0, duration_state(-20.0f, 1.0f), 0, 0.0f, 0},
      {"truncated", 0, duration_state(2.5f, 0.25f), 0, 0.0f, 3},
  };
  // Each case starts from default options, so only the extra and its factor vary.
  for (const Case& c : cases) {
    HsmmOptions o;
    o.duration_extra = c.extra;
    o.duration_extra_factor = c.factor;
    EXPECT_EQ(duration_limit(c.length, c.duration, o), c.expected) << c.name;
  }
}

// A table built from a prepared cache must equal, bit for bit, the one computed directly, at
// several temperatures.
TEST(PrepareHsmmDurations, TablesWithAndWithoutTheCacheAgree) {
  const ModelParameters model = durations_only({duration_state(5.0f, 4.0f), duration_state(3.0f, 2.0f, 3, 6)});
  // Three segments of 10, 4 and 6 frames (boundaries are exclusive ends), using duration states 0,
  // 1 and 0.
  const SegmentationData s = segmentation({10, 14, 20}, {0, 1, 0});
  for (const float temperature : {1.0f, 0.5f, 2.0f}) {
    HsmmOptions o = options(temperature);
    o.duration_weight = 0.75f;
    // Preparation takes the same duration weight and temperature as the options; a mismatch is an
    // error (see ChecksRunInOrder).
    auto prepared = prepare_duration_states(model, {4, 0.75f, temperature}, {0, 1});
    const PreparedHsmmDurations source{*prepared};
    // The false flag leaves tables uncapped by the 20 frames, so table 0 keeps all 50 entries.
    auto direct = prepare_hsmm_durations_with(model.durations, s, 20, 3, o, false, nullptr);
    auto cached = prepare_hsmm_durations_with(model.durations, s, 20, 3, o, false, &source);
    ASSERT_TRUE(direct.ok());
    ASSERT_TRUE(cached.ok());
    for (std::size_t k = 0; k < 3; ++k) {
      const auto a = direct->table(k);
      const auto b = cached->table(k);
      EXPECT_TRUE(same_bits(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())))
          << temperature << " " << k;
    }
    // Segment 1: a 4-frame segment of a state with minimum 3 and maximum 6.
    const auto bounded = direct->table(1);
    // Maximum 6 caps the table at 7 entries, indices 0 to 6, though the extra term alone would
    // give 38.
    ASSERT_EQ(bounded.size(), 7u);
    // Durations below the minimum of 3, and duration 0, stay at the floor.
    for (std::size_t d = 0; d < 3; ++d) EXPECT_TRUE(same_bits(bounded[d], Z)) << temperature << " " << d;
    // The temperature multiplies the weighted log probability, and the factors are applied in this
    // order.
    EXPECT_TRUE(same_bits(bounded[3], temperature * (0.75f * *duration_log_probability(model.durations[1], 3.0f, 1.0f))));
    // Lengths 10 and 6 give 30 + 2 x 10 and 30 + 2 x 6; both are longer than the 20 frames because
    // the cap flag is off.
    EXPECT_EQ(direct->table(0).size(), 50u);  // 30 + 2 x 10
    EXPECT_EQ(direct->table(2).size(), 42u);  // 30 + 2 x 6
  }
  // At temperature 0 every possible duration scores 0 and the minimum still holds.
  HsmmOptions cold = options(0.0f);
  auto zero = prepare_hsmm_durations_with(model.durations, s, 20, 3, cold, false, nullptr);
  EXPECT_TRUE(same_bits(zero->table(1)[2], Z));
  EXPECT_EQ(zero->table(1)[3], 0.0f);
  EXPECT_EQ(zero->table(0)[1], 0.0f);
  EXPECT_TRUE(same_bits(zero->table(0)[0], Z));
}

// The tables are kept per duration state in use: each segment's table must be
// the one its own state gives, whatever the other states of the model and
// the order in which the segments name theirs.
TEST(PrepareHsmmDurations, EachSegmentGetsTheTableOfItsOwnState) {
  // Forty states with different means and variances, so a table drawn from the wrong state shows
  // up as different bits.
  std::vector<DurationParameters> states;
  for (int i = 0; i < 40; ++i) states.push_back(duration_state(2.0f + 0.25f * static_cast<float>(i), 1.0f + static_cast<float>(i % 7)));
  const ModelParameters model = durations_only(states);
  // Segments name states 37, 2, 37, 9, 2: out of order and repeated, and the cache prepares
  // exactly these three.
  const SegmentationData s = segmentation({3, 9, 11, 20, 26}, {37, 2, 37, 9, 2});
  auto prepared = prepare_duration_states(model, {8, 1.0f, 1.0f}, {37, 2, 9});
  ASSERT_TRUE(prepared);
  const PreparedHsmmDurations source{*prepared};
  for (const bool cached : {false, true}) {
    auto tables = prepare_hsmm_durations_with(model.durations, s, 26, 5, options(), true, cached ? &source : nullptr);
    ASSERT_TRUE(tables);
    for (std::size_t k = 0; k < 5; ++k) {
      // The expected table for segment k comes from a one-state model holding only k's state, with
      // every segment remapped to that state 0.
      SegmentationData alone = s;
      alone.duration_states.assign(5, 0);
      const ModelParameters single = durations_only({states[static_cast<std::size_t>(s.duration_states[k])]});
      auto expected = prepare_hsmm_durations_with(single.durations, alone, 26, 5, options(), true, nullptr);
      ASSERT_TRUE(expected);
      const auto a = tables->table(k);
      const auto b = expected->table(k);
      EXPECT_TRUE(same_bits(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())))
          << cached << " " << k;
      // The per-segment nonpositive flag must also follow the segment's own state.
      EXPECT_EQ(tables->nonpositive(k), expected->nonpositive(k)) << cached << " " << k;
    }
  }
}

// With the cap flag set, a 4-frame utterance limits each table to 5 entries (durations 0 to 4),
// whatever the segment length.
TEST(PrepareHsmmDurations, FrameCapLimitsEveryTable) {
  const ModelParameters model = durations_only({duration_state(5.0f, 4.0f)});
  const SegmentationData s = segmentation({1, 3, 4}, {0, 0, 0});
  auto capped = prepare_hsmm_durations_with(model.durations, s, 4, 3, options(), true, nullptr);
  ASSERT_TRUE(capped.ok());
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(capped->table(k).size(), 5u);
  auto open = prepare_hsmm_durations_with(model.durations, s, 4, 3, options(), false, nullptr);
  // Segment 1 spans frames 1 and 2, so uncapped it gets 30 + 2 x 2 = 34 entries.
  EXPECT_EQ(open->table(1).size(), 34u);
}

// The inputs start with one fault per check. Each step expects the current first message and then
// mends only that fault, so the list fixes the order in which the checks run.
TEST(PrepareHsmmDurations, ChecksRunInOrder) {
  ModelParameters model = durations_only({duration_state(5.0f, 4.0f), duration_state(NaN, 1.0f)});
  // The cache prepares only state 0; state 1 (NaN mean) is handled only at the end.
  auto prepared = prepare_duration_states(model, {10, 1.0f, 1.0f}, {0});
  const PreparedHsmmDurations source{*prepared};
  const PreparedHsmmDurations* given = &source;
  // Temperature 0.5 differs from the preparation's 1.0, and a NaN radius fails first.
  HsmmOptions o = options(0.5f, NaN);
  o.duration_extra_factor = -1.0f;
  // Boundaries 3 then 2 are out of order; duration states -1, 7 (out of range) and 1 (NaN mean)
  // each fail one later check.
  SegmentationData s = segmentation({3, 2, 6, 6}, {0, -1, 7, 1});
  // An empty jump list for segment 0 and a short output-state list for segment 0 each trip their
  // own check.
  s.outgoing[0].clear();
  s.output_states[0].pop_back();
  std::size_t states = 3;
  // The lambdas capture o, s and states by reference, so each mend changes what the next call
  // sees.
  const std::vector<std::pair<std::string_view, std::function<void()>>> steps = {
      {"state pruning radius must be finite and nonnegative", [&] { o.state_radius = -0.0f; }},
      {"HSMM temperature and duration weight differ from preparation", [&] { o.temperature = 1.0f; }},
      {"segmentation arrays have inconsistent lengths", [&] { s.output_states[0].push_back(0); }},
      {"outgoing jumps must terminate with a single delta-1 transition", [&] { s.outgoing[0] = {{1, 1.0f}}; }},
      {"emission and segmentation state counts differ", [&] { states = 4; }},
      {"HSMM weights and duration factor must be finite and nonnegative", [&] { o.duration_extra_factor = 0.0f; }},
      {"HSMM boundaries must be ordered within the observation", [&] { s.boundaries = {3, 4, 5, 5}; }},
      {"negative duration state", [&] { s.duration_states[1] = 0; }},
      {"duration state is out of range", [&] { s.duration_states[2] = 0; }},
      {"HSMM duration requires a finite mean and positive variance", [&] { s.duration_states[3] = 0; }},
      {"final HSMM boundary must match the frame count", [&] { s.boundaries[3] = 6; }},
  };
  // Each iteration sees every earlier mend, and only the fault named by its message may be
  // reported.
  for (const auto& [message, mend] : steps) {
    auto tables = prepare_hsmm_durations_with(model.durations, s, 6, states, o, true, given);
    ASSERT_FALSE(tables.ok()) << message;
    EXPECT_EQ(tables.error().message, message);
    // -0.0 passes the radius check as nonnegative, and boundaries {3, 4, 5, 5} pass the ordering
    // check and fail only on their last value.
    mend();
  }
  // With every fault mended the cached preparation succeeds.
  EXPECT_TRUE(prepare_hsmm_durations_with(model.durations, s, 6, states, o, true, given).ok());
  // A state the source did not prepare fails where its scores are needed.
  s.duration_states[2] = 1;
  model.durations[1].mean = 2.0f;
  EXPECT_EQ(prepare_hsmm_durations_with(model.durations, s, 6, states, o, true, given).error().message,
            "prepared duration state is out of range");
  EXPECT_TRUE(prepare_hsmm_durations_with(model.durations, s, 6, states, o, true, nullptr).ok());
}

// One segment must cover all four frames, so its duration is 4 and the score is fixed by hand.
TEST(ExplicitSearch, OneSegmentTakesTheWholeUtterance) {
  const StateScoreTable emis = score_table({-1.0f, -2.0f, -3.0f, -4.0f}, 4, 1);
  const SegmentationData s = segmentation({4}, {0});
  // ln N(4; 2, 1) + ((-4 + -3) + -2) + -1
  const float expected = ((-2.9189386f + ((-4.0f + -3.0f) + -2.0f)) + -1.0f);
  // Maximum 4 makes the table 5 entries long, just enough for duration 4.
  auto found = viterbi_hsmm_with(durations_only({duration_state(2.0f, 1.0f, 0, 4)}), s, emis, options(), nullptr);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (Path{{0, 4}}));
  EXPECT_TRUE(same_bits(found->score, expected));
  // The final exit of the only segment at the last frame carries the path score.
  EXPECT_TRUE(same_bits(found->tables.exit.at(3, 0), expected));
  // Exit at frame 0 with duration 1: ln N(1; 2, 1) plus the entry -1.
  EXPECT_TRUE(same_bits(found->tables.exit.at(0, 0), -0.9189385f - 1.0f - 0.5f));

  // A maximum of 3 leaves no duration long enough.
  auto too_short = viterbi_hsmm_with(durations_only({duration_state(2.0f, 1.0f, 0, 3)}), s, emis, options(), nullptr);
  EXPECT_EQ(too_short.error().message, "no complete HSMM path survives the inference constraints");

  // The backward pass gets no maximum here and scores no duration for the last segment.
  auto after = backward_hsmm(durations_only({duration_state(2.0f, 1.0f)}), s, emis, options());
  ASSERT_TRUE(after.ok());
  // Only the last frame can end the only segment, so earlier exits are impossible.
  EXPECT_TRUE(same_bits(after->exit.dense(), {Z, Z, Z, 0.0f}));
  // A backward entry at u sums the emissions after u: -2 - 3 - 4 = -9 at frame 0, down to 0 at
  // frame 3; u's own emission belongs to the forward entry.
  EXPECT_TRUE(same_bits(after->entry.dense(), {-9.0f, -7.0f, -4.0f, 0.0f}));
}

TEST(ExplicitSearch, FollowsTheEmissionsAtTemperatureZero) {
  // Durations and jumps all score 0: the path is decided by the emissions.
  const StateScoreTable emis = score_table({0, -5, 0, -5, -5, 0, -5, 0}, 4, 2);
  auto found = viterbi_hsmm_with(durations_only({duration_state(2.0f, 1.0f)}), segmentation({2, 4}, {0, 0}), emis,
                                 options(0.0f, 1.0f), nullptr);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (Path{{0, 2}, {1, 4}}));
  EXPECT_TRUE(same_bits(found->score, 0.0f));
}

// All emissions are 0 and temperature is 0, so every path scores 0 and only the tie rules pick
// one.
TEST(ExplicitSearch, TiesKeepTheShorterDurationAndTheEarlierSource) {
  const ModelParameters model = durations_only({duration_state(2.0f, 1.0f)});
  auto flat = viterbi_hsmm_with(model, segmentation({2, 4}, {0, 0}), score_table(std::vector<float>(8, 0.0f), 4, 2),
                                options(0.0f, 1.0f), nullptr);
  ASSERT_TRUE(flat.ok());
  // Backtracking starts at the last segment, whose shortest duration (1 frame) wins, leaving
  // segment 0 three frames.
  EXPECT_EQ(flat->path, (Path{{0, 3}, {1, 4}}));

  // Into segment 2 the skip from segment 0 ties with the step from segment 1
  // and wins: segment 1 is jumped over.
  SegmentationData skipping = segmentation({1, 2, 3}, {0, 0, 0});
  // Segment 0 may jump by 2 or by 1; the delta-2 jump is listed first.
  skipping.outgoing[0] = {{2, 0.5f}, {1, 0.5f}};
  auto skipped = viterbi_hsmm_with(model, skipping, score_table(std::vector<float>(9, 0.0f), 3, 3),
                                   options(0.0f, 2.0f), nullptr);
  ASSERT_TRUE(skipped.ok());
  // Segment 2 takes the last frame alone (shortest duration), and its source at frame 2 is segment
  // 0, the lower index.
  EXPECT_EQ(skipped->path, (Path{{0, 2}, {2, 3}}));
}

TEST(ExplicitSearch, SingleFrameUtterances) {
  const ModelParameters model = durations_only({duration_state(2.0f, 1.0f)});
  auto one = viterbi_hsmm_with(model, segmentation({1}, {0}), score_table({-3.0f}, 1, 1), options(), nullptr);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->path, (Path{{0, 1}}));
  // ln N(1; 2, 1) for the one-frame duration plus the emission -3.
  EXPECT_TRUE(same_bits(one->score, -1.4189385f + -3.0f));
  // Boundaries {0, 1} leave segment 0 no frames, and duration 0 is always at the floor, so no path
  // exists.
  auto two = viterbi_hsmm_with(model, segmentation({0, 1}, {0, 0}), score_table({-3.0f, -3.0f}, 1, 2), options(),
                               nullptr);
  EXPECT_EQ(two.error().message, "no complete HSMM path survives the inference constraints");
}

TEST(ExplicitSearch, MinimumHoldsAtEveryTemperature) {
  // Both frames must go to one segment whose minimum is 3: no path, also at
  // temperature 0.5.
  const ModelParameters model = durations_only({duration_state(2.0f, 1.0f, 3)});
  // Temperature rescales scores but must not lift the floor that the minimum sets.
  for (const float temperature : {1.0f, 0.5f, 0.0f}) {
    auto found = viterbi_hsmm_with(model, segmentation({2}, {0}), score_table({-1.0f, -1.0f}, 2, 1),
                                   options(temperature), nullptr);
    EXPECT_EQ(found.error().message, "no complete HSMM path survives the inference constraints") << temperature;
  }
}

TEST(ExplicitSearch, MaximumOneAllowsOneFrameSegments) {
  // Maximum 1 gives a two-entry table, so each segment is exactly one frame.
  const ModelParameters model = durations_only({duration_state(1.0f, 1.0f, 0, 1)});
  auto found = viterbi_hsmm_with(model, segmentation({1, 2}, {0, 0}), score_table({-1, -2, -3, -4}, 2, 2),
                                 options(), nullptr);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, (Path{{0, 1}, {1, 2}}));
}

TEST(ExplicitSearch, BacktrackingReportsBrokenPaths) {
  // Enormous emission scores lift candidates that start from an impossible
  // entry above -1e15; backtracking then finds no way to the first frame.
  // Segment 1 entered at frame 0 (impossible, -1e15) and lasting the two
  // frames it prefers by 5e8 beats entering it at frame 1 from nowhere.
  HsmmOptions heavy = options();
  // A weight of 1e7 turns small log-density gaps into huge ones: with variance 0.01, durations 2
  // and 1 differ by (1 - 2)^2 / (2 x 0.01) = 50, times 1e7 = 5e8.
  heavy.duration_weight = 1e7f;
  const ModelParameters narrow = durations_only({duration_state(2.0f, 0.01f)});
  auto late = viterbi_hsmm_with(narrow, segmentation({1, 2}, {0, 0}),
                                score_table({-1e16f, -1e16f, -1e16f, 1e9f}, 2, 2), heavy, nullptr);
  EXPECT_EQ(late.error().message, "HSMM path does not begin in the first state");
  // Entered at frame 1 from nowhere.
  auto unreached = viterbi_hsmm_with(durations_only({duration_state(2.0f, 1.0f)}), segmentation({1, 2}, {0, 0}),
                                     score_table({-1e16f, -1e16f, -1e16f, 1e9f}, 2, 2), options(), nullptr);
  // With variance 1 the duration gap is only 0.5, so the frame-1 entry from nowhere wins instead,
  // and its source is missing.
  EXPECT_EQ(unreached.error().message, "HSMM path has no predecessor");

  // A one-frame duration worth 1.4e8 lifts segment 0 entered at frame 1 from
  // nowhere.
  const ModelParameters sharp = durations_only({duration_state(1.0f, 1e-12f)});
  auto orphan = viterbi_hsmm_with(sharp, segmentation({2}, {0}), score_table({-1e16f, 0.0f}, 2, 1), heavy, nullptr);
  EXPECT_EQ(orphan.error().message, "HSMM path has no predecessor");
}

TEST(ExplicitSearch, TransitionErrorsComeBeforeDurationErrors) {
  SegmentationData s = segmentation({2, 4}, {0, 0});
  // A negative transition weight and a NaN radius are both present; transitions are checked first.
  s.outgoing[1] = {{1, -1.0f}};
  const ModelParameters model = durations_only({duration_state(2.0f, 1.0f)});
  const StateScoreTable emis = score_table(std::vector<float>(8, 0.0f), 4, 2);
  EXPECT_EQ(search_hsmm(model.durations, s, emis, options(1.0f, NaN), true, nullptr).error().message,
            "transition weights must be finite and nonnegative");
  EXPECT_EQ(backward_hsmm(model, s, emis, options(1.0f, NaN)).error().message,
            "transition weights must be finite and nonnegative");
  // Once the weight is valid the backward pass reports the radius.
  s.outgoing[1] = {{1, 1.0f}};
  EXPECT_EQ(backward_hsmm(model, s, emis, options(1.0f, NaN)).error().message,
            "state pruning radius must be finite and nonnegative");
}

// A duration table of 2 to spread + 1 entries (the pass runs no kernel below 2)
// and columns of entries and emissions around frame p, where every lane of
// the widest kernel has all durations; each value from `draw`.
struct KernelColumns {
  // Table size; the kernels read table entries 1 to limit - 1.
  std::size_t limit;
  // Frame of lane 0; lane i handles frame p + i.
  std::size_t p;
  std::vector<float> table;
  std::vector<float> entries;
  std::vector<float> emissions;
};

template <class Draw>
KernelColumns kernel_columns(std::mt19937& rng, std::size_t spread, Draw& draw) {
  // limit lies in [2, spread + 1] and p in [limit - 2, limit], so the earliest entry read, t -
  // (limit - 1) + 1, is at least 0.
  KernelColumns c;
  c.limit = 2 + rng() % spread;
  c.p = c.limit - 2 + rng() % 3;
  c.table.resize(c.limit);
  // 16 extra frames cover the widest kernel's lanes, frames p to p + 15.
  c.entries.resize(c.p + 16);
  c.emissions.resize(c.p + 16);
  // Drawn in this order from the shared generator, so each trial is reproducible from the seed.
  for (std::vector<float>* values : {&c.table, &c.entries, &c.emissions}) {
    for (float& v : *values) v = draw();
  }
  return c;
}

TEST(ExplicitSearch, VectorExitKernelsMatchTheScalarRecursion) {
  // Columns of entries and emissions mixing ordinary scores, -1e15, ties,
  // both zeros and NaN; every kernel lane must give the scalar result.
  std::vector<detail::ExitKernels> kernels = {detail::baseline_exit_kernels()};
  // The AVX2 kernels are tested only where the CPU reports the instruction set; the baseline
  // kernels run everywhere.
  if (__builtin_cpu_supports("avx2")) kernels.push_back(detail::avx2_exit_kernels());
  std::mt19937 rng(41);
  const float specials[] = {Z, 0.0f, -0.0f, -1.0f, NaN, -1.0f, 2.0f};
  // Three draws in ten are special values; the rest are multiples of 0.5 in [-3, 1], coarse enough
  // to make ties common.
  const auto draw = [&] {
    const std::uint32_t r = rng() % 10;
    return r < 3 ? specials[rng() % 7] : static_cast<float>(static_cast<int>(rng() % 9) - 6) * 0.5f;
  };
  for (int trial = 0; trial < 300; ++trial) {
    // Structured bindings copy the fields out; they are const because this test does not change
    // them.
    const auto [limit, p, table, entries, emissions] = kernel_columns(rng, 11, draw);
    for (const detail::ExitKernels& k : kernels) {
      for (const auto& [kernel, lanes] : {std::pair{k.wide, detail::ExitKernels::WIDE},
                                          std::pair{k.narrow, detail::ExitKernels::NARROW}}) {
        float out[16];
        std::int32_t durations[16];
        // Each kernel writes one best exit and its duration per lane, for frames p to p + lanes -
        // 1.
        kernel(table.data(), limit, entries.data(), emissions.data(), p, out, durations);
        for (std::size_t i = 0; i < lanes; ++i) {
          const std::size_t t = p + i;
          // Starting at the floor with duration 0 means a lane where no candidate beats the floor
          // reports duration 0 and the floor itself.
          float acc = Z;
          std::int32_t best = 0;
          // Duration 1 uses the entry alone, since the entry already holds frame t's emission.
          if (table[1] + entries[t] > acc) {
            acc = table[1] + entries[t];
            best = 1;
          }
          float e = emissions[t];
          // Strict > keeps the shorter duration on ties and never picks a NaN candidate, because
          // comparisons with NaN are false.
          for (std::size_t d = 2; d < limit; ++d) {
            // Parenthesised to match the kernels' order: duration term plus summed emissions, then
            // the entry at t - d + 1.
            const float s = (table[d] + e) + entries[t - d + 1];
            if (s > acc) {
              acc = s;
              best = static_cast<std::int32_t>(d);
            }
            // e now holds the emissions of frames t down to t - d + 1, ready for duration d + 1.
            e = e + emissions[t - d + 1];
          }
          EXPECT_TRUE(same_bits(out[i], acc)) << trial << " lane " << i;
          EXPECT_EQ(durations[i], best) << trial << " lane " << i;
        }
      }
    }
  }
}

TEST(ExplicitSearch, LogSumKernelsMatchTheScalarRecursion) {
  // As above for the log-sum kernels of the forward and backward passes:
  // ordinary scores close enough for the table, -1e15, infinities, both zeros
  // and NaN in the columns and tables.
  std::vector<detail::ExitKernels> kernels = {detail::baseline_exit_kernels()};
  if (__builtin_cpu_supports("avx2")) kernels.push_back(detail::avx2_exit_kernels());
  constexpr float INF = std::numeric_limits<float>::infinity();
  std::mt19937 rng(43);
  // Adds infinities of both signs to the specials, which the Viterbi test leaves out.
  const float specials[] = {Z, 0.0f, -0.0f, -1.0f, NaN, INF, -INF, 6.9099998f, -6.9100003f};
  // About one draw in five is the floor or a special; the rest lie in [-3, 1] in steps of 0.001.
  const auto draw = [&] {
    const std::uint32_t r = rng() % 20;
    if (r == 0) return specials[rng() % 9];
    if (r < 4) return Z;
    return static_cast<float>(static_cast<int>(rng() % 4001) - 3000) * 0.001f;
  };
  for (int trial = 0; trial < 400; ++trial) {
    // Not const: the emissions are overwritten below for the backward kernels.
    auto [limit, p, table, entries, emissions] = kernel_columns(rng, 40, draw);
    for (const detail::ExitKernels& k : kernels) {
      for (const auto& [kernel, lanes] : {std::pair{k.sum_wide, detail::ExitKernels::WIDE},
                                          std::pair{k.sum_narrow, detail::ExitKernels::NARROW}}) {
        float out[16];
        // The log-sum kernels return only the summed score per lane, no duration.
        kernel(table.data(), limit, entries.data(), emissions.data(), p, out);
        for (std::size_t i = 0; i < lanes; ++i) {
          const std::size_t t = p + i;
          // Starting with log_add against the floor reproduces the kernels' first step, so the
          // bits match even when the first candidate is NaN or infinite.
          float acc = Scalar::log_add(Z, table[1] + entries[t]);
          float e = emissions[t];
          for (std::size_t d = 2; d < limit; ++d) {
            acc = Scalar::log_add(acc, (table[d] + e) + entries[t - d + 1]);
            e = e + emissions[t - d + 1];
          }
          EXPECT_TRUE(same_bits(out[i], acc)) << trial << " lane " << i;
        }
      }
      // The backward entries, the columns read as exits and emissions after
      // frame p + i; -0.0 stands for frames past the utterance.
      for (float& v : emissions) v = rng() % 8 == 0 ? -0.0f : v;
      for (const auto& [kernel, lanes] : {std::pair{k.after_wide, detail::ExitKernels::WIDE},
                                          std::pair{k.after_narrow, detail::ExitKernels::NARROW}}) {
        // Reads reach frame t + limit - 2 for lane 15, so limit extra frames cover every lane.
        std::vector<float> exits(p + 16 + limit), after(p + 16 + limit);
        for (std::size_t f = 0; f < exits.size(); ++f) {
          // Exits past the drawn columns get fresh draws, and emissions past them -0.0 (frames
          // beyond the utterance).
          exits[f] = f < entries.size() ? entries[f] : draw();
          after[f] = f < emissions.size() ? emissions[f] : -0.0f;
        }
        float out[16];
        kernel(table.data(), limit, exits.data(), after.data(), p, out);
        for (std::size_t i = 0; i < lanes; ++i) {
          const std::size_t t = p + i;
          // Backward, duration 1 ends at t itself and adds no emission.
          float acc = Scalar::log_add(Z, table[1] + exits[t]);
          float e = 0.0f;
          for (std::size_t d = 2; d < limit; ++d) {
            // e gathers the emissions of frames t + 1 to t + d - 1 before the exit at t + d - 1 is
            // added.
            e = e + after[t + d - 1];
            acc = Scalar::log_add(acc, (table[d] + e) + exits[t + d - 1]);
          }
          EXPECT_TRUE(same_bits(out[i], acc)) << trial << " backward lane " << i;
        }
      }
    }
  }
}

// A random utterance scored for the explicit search.
struct RandomCase {
  // A model, features, segmentation and options drawn together, with the emission table scored
  // from them.
  ModelParameters model;
  ObservationData features;
  SegmentationData segments;
  HsmmOptions settings;
  StateScoreTable emission;
};

RandomCase random_case(std::mt19937& rng, std::size_t frames, std::size_t segments, bool skips, float radius) {
  RandomCase c;
  c.model = testing::random_model(rng, 1 + rng() % 2, 3, 3);
  c.features = testing::random_observation(rng, c.model, frames);
  c.segments = testing::random_segmentation(rng, c.model, frames, segments, skips);
  // 1.0 appears twice, so it is drawn half the time and 0.5 and 0 a quarter each.
  const float temperatures[] = {1.0f, 0.5f, 0.0f, 1.0f};
  c.settings.temperature = temperatures[rng() % 4];
  c.settings.duration_weight = rng() % 2 ? 1.0f : 0.7f;
  c.settings.state_radius = radius;
  // One case in three has no extra frames, so the table length then follows the mean, deviation
  // and length factor alone.
  c.settings.duration_extra = rng() % 3 == 0 ? 0 : 3;
  c.settings.duration_extra_factor = rng() % 2 ? 1.0f : 0.0f;
  // Emissions are scored with the case's own temperature and radius, so they match the search
  // settings.
  c.emission = *emission_log_probabilities(c.model, c.features, c.segments, EmissionSampling::StateRadius,
                                           c.settings.temperature, radius);
  return c;
}

// The forward and Viterbi passes of a case against the dense reference,
// every table to the bit.
void expect_forward_passes_match_dense(const RandomCase& c, int trial) {
  // The emission table's columns are the segments, so both sizes come from it.
  const std::size_t frames = c.emission.frames();
  const std::size_t segments = c.emission.states();
  const std::vector<float> emis = c.emission.dense();
  auto graph = build_transitions(c.segments);
  // The forward passes use frame-capped tables, and the dense reference is given the same ones.
  auto capped = prepare_hsmm_durations_with(c.model.durations, c.segments, frames, segments, c.settings, true, nullptr);
  ASSERT_TRUE(graph.ok() && capped.ok());
  for (const bool viterbi : {true, false}) {
    // Both modes are run: Viterbi fills back-pointer tables, the log-sum mode leaves them empty.
    auto search = search_hsmm(c.model.durations, c.segments, c.emission, c.settings, viterbi, nullptr);
    ASSERT_TRUE(search.ok()) << search.error().message;
    const auto dense = testing::dense_forward(emis, frames, segments, c.segments, *graph, *capped,
                                              c.settings.state_radius, c.settings.temperature, viterbi);
    EXPECT_TRUE(same_bits(search->tables.entry.dense(), dense.entry)) << trial << " viterbi " << viterbi;
    EXPECT_TRUE(same_bits(search->tables.exit.dense(), dense.exit)) << trial << " viterbi " << viterbi;
    // The banded back-pointers are int32 and the reference's int64, hence the overload above.
    if (viterbi) {
      EXPECT_TRUE(same_bits(search->entry_source.dense(), dense.entry_source)) << trial;
      EXPECT_TRUE(same_bits(search->exit_start.dense(), dense.exit_start)) << trial;
    } else {
      EXPECT_TRUE(search->entry_source.empty());
    }
  }
}

// Random sizes and radii from 0 to 5 test the banded passes against dense tables, forward and
// backward.
TEST(ExplicitSearch, BandedPassesMatchDenseTablesBitForBit) {
  std::mt19937 rng(11);
  const float radii[] = {0.0f, 0.5f, 1.0f, 2.0f, 5.0f};
  for (int trial = 0; trial < 150; ++trial) {
    const std::size_t frames = 1 + rng() % 40;
    const std::size_t segments = 1 + rng() % 8;
    RandomCase c = random_case(rng, frames, segments, trial % 2 == 1, radii[rng() % 5]);
    // A zero-weight self jump changes no score but sends the forward pass
    // frame by frame instead of segment by segment: both must agree.
    if (trial % 3 == 2) {
      // The self jump goes at the front of a random segment's list, keeping the delta-1 jump last
      // as the checks require.
      auto& jumps = c.segments.outgoing[rng() % segments];
      jumps.insert(jumps.begin(), JumpParameters{0, 0.0f});
    }
    expect_forward_passes_match_dense(c, trial);
    const std::vector<float> emis = c.emission.dense();
    // The backward reference uses uncapped tables, since the backward pass lets durations run past
    // the last frame.
    auto open = prepare_hsmm_durations_with(c.model.durations, c.segments, frames, segments, c.settings, false, nullptr);
    ASSERT_TRUE(open.ok());
    auto after = backward_hsmm(c.model, c.segments, c.emission, c.settings);
    ASSERT_TRUE(after.ok());
    const auto dense = testing::dense_backward(emis, frames, segments, c.segments, *open, c.settings.state_radius,
                                               c.settings.temperature);
    EXPECT_TRUE(same_bits(after->entry.dense(), dense.entry)) << trial;
    EXPECT_TRUE(same_bits(after->exit.dense(), dense.exit)) << trial;
  }
}

TEST(ExplicitSearch, ClippedAndFullDurationsMatchDenseTables) {
  // Segment by segment, durations starting before a segment's column (and,
  // backward, ending after it) are left out only while no duration or
  // emission score is positive. Shift the
  // scores both ways (all below 0; a few emissions so large that a duration
  // from outside the band, entered at -1e15, would win; positive duration
  // scores from a narrow duration state) over columns of every length, radii
  // down to 0 and utterances shorter than a vector of lanes.
  std::mt19937 rng(17);
  // Radii down to 0 and utterances up to 70 frames; frames below a lane count are common.
  const float radii[] = {0.0f, 1.0f, 2.0f, 5.0f};
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t frames = 1 + rng() % 70;
    const std::size_t segments = 1 + rng() % 9;
    RandomCase c = random_case(rng, frames, segments, trial % 2 == 1, radii[rng() % 4]);
    const int variant = trial % 3;
    // A variance of 0.02 gives a narrow state whose densities exceed 1, so some duration scores
    // become positive.
    if (variant == 2) c.model.durations[rng() % c.model.durations.size()].variance = 0.02f;
    // The table is edited in place through its stored span, so the passes see the shifted scores.
    std::span<float> scores = c.emission.stored();
    float top = 0.0f;
    // top is at least 0, so after the shift every score is at most -1.
    for (const float v : scores) top = std::max(top, v);
    for (float& v : scores) v = v - (top + 1.0f);
    // Variant 1 plants up to three scores of 4e9, large enough for a path through a clipped
    // duration to win.
    for (int k = 0; variant == 1 && k < 3 && !scores.empty(); ++k) scores[rng() % scores.size()] = 4e9f;
    expect_forward_passes_match_dense(c, trial);
    auto open = prepare_hsmm_durations_with(c.model.durations, c.segments, frames, segments, c.settings, false, nullptr);
    auto after = backward_hsmm(c.model, c.segments, c.emission, c.settings);
    ASSERT_TRUE(open.ok() && after.ok());
    const auto dense = testing::dense_backward(c.emission.dense(), frames, segments, c.segments, *open,
                                               c.settings.state_radius, c.settings.temperature);
    EXPECT_TRUE(same_bits(after->entry.dense(), dense.entry)) << trial;
    EXPECT_TRUE(same_bits(after->exit.dense(), dense.exit)) << trial;
  }
}

TEST(ExplicitSearch, BestPathFollowsTheBackPointerTables) {
  // Segment by segment the Viterbi alignment backtracks from the pass's
  // columns instead of its back-pointer tables: both must give one path, or
  // one failure.
  std::mt19937 rng(29);
  // Backtracking is redone here from exit_start and entry_source alone, and must give the same
  // path or the same failure message.
  for (int trial = 0; trial < 150; ++trial) {
    const std::size_t frames = 1 + rng() % 50;
    const std::size_t segments = 1 + rng() % 8;
    RandomCase c = random_case(rng, frames, segments, trial % 2 == 1, 1.0f + static_cast<float>(rng() % 3));
    auto found = viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, nullptr);
    auto search = search_hsmm(c.model.durations, c.segments, c.emission, c.settings, true, nullptr);
    ASSERT_TRUE(search.ok());
    Path path;
    std::string_view failure;
    // The path is read backward from the last segment ending at the last frame.
    std::size_t m = segments - 1;
    std::size_t end = frames;
    for (;;) {
      // exit_start gives the frame where the segment ending at end - 1 was entered; negative means
      // no exit there.
      const std::int32_t start = search->exit_start.at(end - 1, m);
      if (start < 0) {
        failure = "no complete HSMM path survives the inference constraints";
        break;
      }
      path.insert(path.begin(), PathSegment{m, end});
      // Reaching frame 0 is valid only in segment 0.
      if (start == 0) {
        if (m != 0) failure = "HSMM path does not begin in the first state";
        break;
      }
      // The segment entered at start came from a predecessor that ended one frame earlier,
      // recorded per entry frame and segment.
      const std::int32_t from = search->entry_source.at(static_cast<std::size_t>(start), m);
      if (from < 0) {
        failure = "HSMM path has no predecessor";
        break;
      }
      m = static_cast<std::size_t>(from);
      // The predecessor's exclusive end is this segment's start frame.
      end = static_cast<std::size_t>(start);
    }
    if (failure.empty()) {
      ASSERT_TRUE(found.ok()) << trial << ": " << found.error().message;
      EXPECT_EQ(found->path, path) << trial;
    } else {
      ASSERT_FALSE(found.ok()) << trial;
      EXPECT_EQ(found.error().message, failure) << trial;
    }
  }
}

TEST(ExplicitSearch, WorkspaceReusedAcrossUtterancesChangesNothing) {
  // One workspace serves utterances of different sizes in turn, growing and
  // shrinking: every result must equal that of a fresh pass to the bit, in
  // either order, and a failed pass must not disturb the next.
  struct Sizes {
    std::size_t frames;
    std::size_t segments;
    float radius;
  };
  // The size pairs make the workspace grow then shrink, keep similar sizes with different bands,
  // and move from one frame to radius 0.
  const std::pair<Sizes, Sizes> pairs[] = {
      {{180, 24, 3.0f}, {12, 3, 1.0f}},  // long, then short
      {{40, 7, 2.0f}, {33, 7, 5.0f}},    // similar sizes, different bands
      {{1, 1, 0.0f}, {90, 12, 0.0f}},    // a single frame, then radius 0
  };
  std::mt19937 rng(41);
  // Successes compare path and score bits; failures compare messages.
  const auto expect_same = [](const Result<HsmmAlignment, ModelError>& got,
                              const Result<HsmmAlignment, ModelError>& want, const std::string& what) {
    ASSERT_EQ(got.ok(), want.ok()) << what;
    if (!want.ok()) {
      EXPECT_EQ(got.error().message, want.error().message) << what;
      return;
    }
    EXPECT_EQ(got->path, want->path) << what;
    EXPECT_TRUE(same_bits(got->score, want->score)) << what;
    // A result from the workspace overload carries no exit table.
    EXPECT_TRUE(got->tables.exit.empty()) << what;
  };
  for (int trial = 0; trial < 30; ++trial) {
    for (const auto& [first, second] : pairs) {
      const RandomCase cases[] = {
          random_case(rng, first.frames, first.segments, trial % 2 == 1, first.radius),
          random_case(rng, second.frames, second.segments, trial % 3 == 1, second.radius),
      };
      Result<HsmmAlignment, ModelError> fresh[] = {
          viterbi_hsmm_with(cases[0].model, cases[0].segments, cases[0].emission, cases[0].settings, nullptr),
          viterbi_hsmm_with(cases[1].model, cases[1].segments, cases[1].emission, cases[1].settings, nullptr),
      };
      // A fresh workspace per order, each case run twice in it, so both grow-then-shrink and
      // shrink-then-grow are covered.
      for (const auto& order : {std::vector<int>{0, 1, 0}, std::vector<int>{1, 0, 1}}) {
        HsmmWorkspace workspace;
        for (const int k : order) {
          const RandomCase& c = cases[k];
          const std::string what = "trial " + std::to_string(trial) + " frames " +
                                   std::to_string(c.features.frames) + " after order starting with " +
                                   std::to_string(order[0]);
          expect_same(viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, nullptr, workspace), fresh[k],
                      what);
          // A jump that stays (even of weight 0) sends the pass frame by
          // frame, through its own tables, between the others.
          SegmentationData by_frame = c.segments;
          // A zero-weight self jump changes no score, so this frame-by-frame run must also equal
          // the fresh result.
          by_frame.outgoing[0].insert(by_frame.outgoing[0].begin(), JumpParameters{0, 0.0f});
          expect_same(viterbi_hsmm_with(c.model, by_frame, c.emission, c.settings, nullptr, workspace), fresh[k],
                      what + " frame by frame");
        }
      }
    }
  }
}

TEST(ExplicitSearch, CachedDurationsGiveTheSameAlignment) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    RandomCase c = random_case(rng, 30, 5, true, 2.0f);
    // The cache takes the case's own weight and temperature, matching the options as preparation
    // requires.
    auto prepared = prepare_duration_states(c.model, {300, c.settings.duration_weight, c.settings.temperature},
                                            {0, 1, 2});
    const PreparedHsmmDurations source{*prepared};
    auto cached = viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, &source);
    auto direct = viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, nullptr);
    ASSERT_EQ(cached.ok(), direct.ok()) << trial;
    if (!cached.ok()) continue;
    EXPECT_EQ(cached->path, direct->path) << trial;
    // Equal exit tables show the cached durations gave the same bits everywhere, not only on the
    // chosen path.
    EXPECT_TRUE(same_bits(cached->tables.exit.dense(), direct->tables.exit.dense())) << trial;
  }
}

// Radius 0 confines each segment end to its given boundary or the frame after it.
TEST(ExplicitSearch, RadiusZeroMovesBoundariesByAtMostOneFrame) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 60; ++trial) {
    // Without skips every segment is on the path, hence six steps.
    RandomCase c = random_case(rng, 40, 6, false, 0.0f);
    auto found = viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, nullptr);
    if (!found.ok()) continue;
    ASSERT_EQ(found->path.size(), 6u);
    for (const PathSegment& step : found->path) {
      const auto given = static_cast<std::size_t>(c.segments.boundaries[step.segment]);
      // step.end is an exclusive frame end, compared with the segment's given boundary.
      EXPECT_TRUE(step.end == given || step.end == given + 1) << trial << " segment " << step.segment;
    }
  }
}

TEST(ExplicitSearch, ForwardAndBackwardAgreeOnTheLikelihood) {
  // The backward pass lets any segment end the utterance, scores no duration
  // for the last segment and lets durations run past the last frame. With
  // every other segment limited to one frame (so none runs past the end) and
  // duration weight 0 (so the last segment's duration scores 0 in the forward
  // pass too), its likelihood counts exactly the forward paths that end in
  // any segment. The two sums run through the log-add table (steps of 0.001)
  // in different orders, so they agree to a few thousandths.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t segments = 1 + rng() % 5;
    RandomCase c = random_case(rng, 2 + rng() % 15, segments, trial % 2 == 0, 10.0f);
    // State 0 allows exactly one frame; state 1 is given only to the last segment.
    c.model.durations = {duration_state(1.0f, 1.0f, 0, 1), duration_state(5.0f, 4.0f)};
    for (auto& state : c.segments.duration_states) state = 0;
    c.segments.duration_states.back() = 1;
    c.settings.duration_weight = 0.0f;
    c.settings.duration_extra = 100;  // the last segment may take any number of frames
    c.settings.temperature = 1.0f;
    // The emissions are rescored to match the forced temperature of 1 and radius 10.
    c.emission = *emission_log_probabilities(c.model, c.features, c.segments, EmissionSampling::StateRadius, 1.0f,
                                             10.0f);
    auto before = search_hsmm(c.model.durations, c.segments, c.emission, c.settings, false, nullptr);
    auto after = backward_hsmm(c.model, c.segments, c.emission, c.settings);
    ASSERT_TRUE(before.ok() && after.ok());
    const std::size_t frames = c.emission.frames();
    // Sum over t of forward exit times backward exit at segment 0: segment 0 always starts at
    // frame 0, so this covers every path through it.
    float likelihood = Z;
    for (std::size_t t = 0; t < frames; ++t) {
      // The backward exit at t scores everything after t, so the product counts each complete path
      // once.
      likelihood = Scalar::log_add(likelihood, before->tables.exit.at(t, 0) + after->exit.at(t, 0));
    }
    float ends = Z;
    // Forward paths may end in any segment at the last frame, matching the backward pass's free
    // ending.
    for (std::size_t j = 0; j < segments; ++j) ends = Scalar::log_add(ends, before->tables.exit.at(frames - 1, j));
    // 0.02 allows for the log-add table's rounding over many additions in different orders.
    EXPECT_NEAR(likelihood, ends, 0.02) << trial;
  }
}

// Every path through a fully visited band, scored in the order of the
// Viterbi recursion.
struct BruteForce {
  // Frame-major emissions: frame t, segment j at t * N + j.
  const std::vector<float>& emis;
  std::size_t T, N;
  const SegmentationData& segments;
  const DurationTables& durations;
  float temperature;
  // Best score over complete paths; it stays at the floor when no path survives.
  float best = Z;

  // The exit score of segment j entered at u with score `entry`, ending at t.
  float exit_score(std::size_t j, std::size_t u, std::size_t t, float entry) const {
    // Adds in the kernels' order (emissions from t down to u + 1, then table, then entry) so the
    // result matches the passes bit for bit.
    const auto table = durations.table(j);
    const std::size_t d = t - u + 1;
    // Duration 1 is the entry alone, as the entry already holds u's emission.
    if (d == 1) return table[1] + entry;
    float e = emis[t * N + j];
    for (std::size_t f = t - 1; f > u; --f) e = e + emis[f * N + j];
    return (table[d] + e) + entry;
  }

  // Tries every end t of segment j entered at u whose duration fits in j's table, then every jump
  // out of it; exponential, so it is run only on short utterances.
  void extend(std::size_t j, std::size_t u, float entry) {
    const std::size_t limit = durations.table(j).size();
    for (std::size_t t = u; t < T && t - u + 1 < limit; ++t) {
      const float exit = exit_score(j, u, t, entry);
      // Written as !(exit > Z) so the floor and NaN both end the branch.
      if (!(exit > Z)) continue;
      // Only the last segment can finish a path, and only at the last frame.
      if (j == N - 1) {
        if (t == T - 1 && exit > best) best = exit;
        continue;
      }
      // A non-final segment ending at the last frame leaves no frame for the next one.
      if (t + 1 >= T) continue;
      for (const JumpParameters& jump : segments.outgoing[j]) {
        const std::int64_t g = static_cast<std::int64_t>(j) + jump.delta;
        // Zero-weight jumps and any jump that stays, goes back or leaves the segments are ignored.
        if (jump.probability == 0.0f || g <= static_cast<std::int64_t>(j) || g >= static_cast<std::int64_t>(N)) continue;
        const auto next = static_cast<std::size_t>(g);
        // The next entry is its first frame's emission plus jump_score of the exit, the same
        // composition the search uses.
        extend(next, t + 1, emis[(t + 1) * N + next] + jump_score(jump.probability, temperature, exit));
      }
    }
  }
};

// At most 7 frames and a radius of 8 make the band cover every frame, so brute force sees the same
// paths as the search.
TEST(ExplicitSearch, ViterbiScoreIsTheBestOverEveryPath) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t frames = 1 + rng() % 7;
    const std::size_t segments = 1 + rng() % 4;
    RandomCase c = random_case(rng, frames, segments, true, 8.0f);
    const std::vector<float> emis = c.emission.dense();
    auto tables = prepare_hsmm_durations_with(c.model.durations, c.segments, frames, segments, c.settings, true, nullptr);
    BruteForce brute{emis, frames, segments, c.segments, *tables, c.settings.temperature};
    // Every path starts in segment 0 at frame 0, entered with that frame's emission.
    brute.extend(0, 0, emis[0]);
    auto found = viterbi_hsmm_with(c.model, c.segments, c.emission, c.settings, nullptr);
    // If brute force finds no path above the floor, the search must fail too.
    if (!(brute.best > Z)) {
      EXPECT_FALSE(found.ok()) << trial;
      continue;
    }
    ASSERT_TRUE(found.ok()) << trial << " " << found.error().message;
    EXPECT_TRUE(same_bits(found->score, brute.best)) << trial;
    // The returned path, rescored step by step, gives the same bits.
    float entry = emis[0];
    std::size_t start = 0;
    float score = Z;
    for (std::size_t i = 0; i < found->path.size(); ++i) {
      const PathSegment step = found->path[i];
      // step.end is exclusive, so the segment's last frame is end - 1.
      score = brute.exit_score(step.segment, start, step.end - 1, entry);
      if (i + 1 == found->path.size()) break;
      const std::size_t next = found->path[i + 1].segment;
      // Several jumps may reach the same next segment; the best jump score is used, as the search
      // does.
      float jumped = Z;
      for (const JumpParameters& jump : c.segments.outgoing[step.segment]) {
        if (jump.probability == 0.0f || step.segment + static_cast<std::size_t>(jump.delta) != next) continue;
        jumped = std::max(jumped, jump_score(jump.probability, c.settings.temperature, score));
      }
      // The next segment is entered at frame step.end, with that frame's emission.
      entry = emis[step.end * segments + next] + jumped;
      start = step.end;
    }
    // The last exit score of the rescoring must equal the search's score to the bit.
    EXPECT_TRUE(same_bits(score, found->score)) << trial;
  }
}

}  // namespace
}  // namespace talvo::hsmm
