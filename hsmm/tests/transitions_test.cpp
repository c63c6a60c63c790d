/*
 * Tests build_transitions, which checks a segmentation's outgoing jump lists and inverts them into
 * one incoming list per segment. Each incoming entry carries the negated delta, so it points back
 * to its source, plus the weight; jumps leading past the last segment are dropped. jump_score adds
 * a tempered log weight to a score, computed in double and rounded once to float.
 */
#include "hsmm/src/transitions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::same_bits;
using Jumps = std::vector<JumpParameters>;

// One stream and one segment per jump list.
SegmentationData with_jumps(std::vector<Jumps> outgoing) {
  SegmentationData s = SegmentationData::create(1, outgoing.size());
  s.outgoing = std::move(outgoing);
  return s;
}

TEST(BuildTransitions, InvertsTheJumpLists) {
  // Segment 2's delta-1 jump would reach segment 3, which does not exist, so nothing records it.
  // Segment 0 still gets a delta -1 entry of weight 1 although no listed jump reaches it.
  const SegmentationData s = with_jumps({{{2, 0.3f}, {1, 0.7f}}, {{1, 1.0f}}, {{1, 1.0f}}});
  auto graph = build_transitions(s);
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->segmentation, &s);
  EXPECT_EQ(graph->incoming, (std::vector<Jumps>{{{-1, 1.0f}}, {{-1, 0.7f}}, {{-2, 0.3f}, {-1, 1.0f}}}));
}

TEST(BuildTransitions, OrdersSkipsBySourceThenOutgoingOrder) {
  // Into segment 3: from 0 (delta 3, twice), from 1 (delta 2), a self jump of
  // 3 and a backward jump from 4; the predecessor entry stays last.
  const SegmentationData s = with_jumps({{{3, 0.1f}, {3, 0.2f}, {1, 0.7f}},
                                         {{2, 0.3f}, {1, 0.7f}},
                                         {{1, 0.0f}},
                                         {{0, 0.4f}, {1, 0.6f}},
                                         {{-1, 0.5f}, {5, -0.0f}, {1, 0.5f}}});
  auto graph = build_transitions(s);
  ASSERT_TRUE(graph.ok());
  // Sorted by source segment 0, 1, 3, 4, keeping the outgoing order within a source; segment 2's
  // delta-1 entry comes last, and its zero weight is kept.
  EXPECT_EQ(graph->incoming[3], (Jumps{{-3, 0.1f}, {-3, 0.2f}, {-2, 0.3f}, {0, 0.4f}, {1, 0.5f}, {-1, 0.0f}}));
  // Segment 4's jump of 5 would reach segment 9 and is dropped; its -0.0 weight passes the weight
  // check.
  EXPECT_EQ(graph->incoming[4], (Jumps{{-1, 0.6f}}));
  EXPECT_EQ(graph->incoming[0], (Jumps{{-1, 1.0f}}));
}

TEST(BuildTransitions, ChecksRecordThenEveryWeight) {
  // Segment 1's jump of 9 points past the end, yet its weight is still checked.
  SegmentationData s = with_jumps({{{1, 1.0f}}, {{9, -0.5f}, {1, 1.0f}}});
  // A negative weight fails even on a jump that leads nowhere.
  EXPECT_EQ(build_transitions(s).error().message, "transition weights must be finite and nonnegative");
  s.outgoing[1] = {{1, std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(build_transitions(s).error().message, "transition weights must be finite and nonnegative");
  s.outgoing[0] = {{1, 1.0f}, {2, 1.0f}};
  // Segment 1 still holds the infinite weight, so the termination rule is checked before weights.
  EXPECT_EQ(build_transitions(s).error().message, "outgoing jumps must terminate with a single delta-1 transition");
  s.duration_states.push_back(0);
  // The array-length check comes before both other checks.
  EXPECT_EQ(build_transitions(s).error().message, "segmentation arrays have inconsistent lengths");
  EXPECT_TRUE(build_transitions(SegmentationData::create(1, 0))->incoming.empty());
}

TEST(JumpScore, AddsTheTemperedLogWeightInSixtyFourBits) {
  const double ln_half = std::log(0.5);
  // Tempering 1 keeps the full ln 0.5; the expected value is built in double and rounded once, as
  // jump_score does.
  EXPECT_TRUE(same_bits(jump_score(0.5f, 1.0f, -3.0f), static_cast<float>(ln_half - 3.0)));
  EXPECT_TRUE(same_bits(jump_score(0.5f, 0.5f, 1e-8f), static_cast<float>(ln_half * 0.5 + 1e-8f)));
  // Tempering 0 gives 0 * ln 0.3 = -0.0, and -2.5 + -0.0 is exactly -2.5.
  EXPECT_TRUE(same_bits(jump_score(0.3f, 0.0f, -2.5f), -2.5f));
}

}  // namespace
}  // namespace talvo::hsmm
