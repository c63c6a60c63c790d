/*
 * Tests the ObservationData factories create and adopt, ObservationData::validate, and
 * SegmentationData create and validate. They check the values that are built and the exact error
 * messages. Where an input breaks more than one rule, they also check which rule is reported
 * first. They also check that adopt refuses exactly what create refuses, and that an adopted
 * buffer is kept rather than copied.
 */
#include "hsmm/src/data.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::hsmm {
namespace {

TEST(ObservationCreate, ZeroedStreamsOfTheListedDimensions) {
  const std::vector<std::size_t> dims{13};
  // Zero frames still produce one stream of the listed dimension with empty storage, and that
  // passes validation.
  auto empty = ObservationData::create(0, dims);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->streams.size(), 1u);
  EXPECT_EQ(empty->streams[0].dimensions, 13u);
  EXPECT_TRUE(empty->streams[0].values.empty());
  EXPECT_TRUE(empty->validate().ok());

  const std::vector<std::size_t> two{2, 3};
  // Storage per stream is frames times dimension: 4 x 2 = 8 and 4 x 3 = 12 zeros.
  auto made = ObservationData::create(4, two);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->frames, 4u);
  ASSERT_EQ(made->streams.size(), 2u);
  EXPECT_EQ(made->streams[0].values, std::vector<float>(8, 0.0f));
  EXPECT_EQ(made->streams[1].values, std::vector<float>(12, 0.0f));
  EXPECT_TRUE(made->validate().ok());
}

TEST(ObservationCreate, RefusesInCheckOrder) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<std::size_t> dimensions;
    const char* message;
  };
  // 2147483648 is 2^31, one past the i32 maximum. The third case shows that the frame check comes
  // before the dimension check.
  const Case cases[] = {
      {"no streams", 10, {}, "observation requires streams and a frame count fitting i32"},
      {"frames beyond i32", 2147483648u, {1}, "observation requires streams and a frame count fitting i32"},
      {"frames beyond i32, bad dimension", 2147483648u, {0}, "observation requires streams and a frame count fitting i32"},
      {"second stream zero", 10, {13, 0}, "observation dimensions must be positive and fit i32"},
      {"dimension beyond i32", 10, {2147483648u}, "observation dimensions must be positive and fit i32"},
      // 2^62 floats exceed what a vector can hold: refused before allocating.
      {"storage beyond memory", 2147483647, {2147483647}, "observation allocation failed"},
  };
  for (const auto& c : cases) {
    auto made = ObservationData::create(c.frames, c.dimensions);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
  }
}

TEST(ObservationAdopt, TakesOverTheValuesOfOneStream) {
  std::vector<float> values{1.0f, -2.0f, 0.5f, 4.0f, -0.0f, 6.0f};
  const std::vector<float> expected = values;
  // The buffer address is taken before the move so that it can be compared with the adopted
  // stream's storage.
  const float* storage = values.data();
  auto adopted = ObservationData::adopt(3, 2, std::move(values));
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted->frames, 3u);
  ASSERT_EQ(adopted->streams.size(), 1u);
  EXPECT_EQ(adopted->streams[0].dimensions, 2u);
  EXPECT_EQ(adopted->streams[0].values, expected);
  EXPECT_EQ(adopted->streams[0].values.data(), storage);  // no copy
  EXPECT_TRUE(adopted->validate().ok());
}

// A single stream is refused as create refuses it.
TEST(ObservationAdopt, RefusesAsCreateDoes) {
  // Each row is frames then dimension. adopt is given no values, so every row must be refused by
  // the earlier checks, with the same message create gives. {0, 0} fails on the zero dimension.
  const std::size_t rows[][2] = {{2147483648u, 1}, {2147483648u, 0}, {0, 0}, {0, 2147483648u}};
  for (const auto& [frames, dimension] : rows) {
    const std::vector<std::size_t> dims{dimension};
    auto made = ObservationData::create(frames, dims);
    // An empty initializer is passed as the moved-in value vector.
    auto adopted = ObservationData::adopt(frames, dimension, {});
    ASSERT_FALSE(made.ok());
    ASSERT_FALSE(adopted.ok()) << frames << " x " << dimension;
    EXPECT_EQ(adopted.error().message, made.error().message) << frames << " x " << dimension;
  }
}

TEST(ObservationValidate, MessagesInCheckOrder) {
  struct Case {
    const char* name;
    ObservationData observation;
    const char* message;
  };
  // Each observation is built as {streams, frames}, and each stream as {values, dimensions}.
  // validate gives a differently worded message for oversized frame counts than create does.
  const Case cases[] = {
      {"frames beyond i32 whatever the streams", {{}, 2147483648u}, "frame count exceeds the legacy format"},
      {"no streams", {{}, 10}, "an observation requires at least one stream"},
      {"zero dimension", {{{{}, 0}}, 0}, "observation dimensions must be positive and fit i32"},
      {"dimension beyond i32", {{{{}, 2147483648u}}, 0}, "observation dimensions must be positive and fit i32"},
      {"29 values for 10 x 3", {{{std::vector<float>(29), 3}}, 10}, "observation storage does not match dimensions"},
      // Both conditions of one stream are checked before the next stream.
      {"storage before next dimension",
       {{{std::vector<float>(2), 3}, {{}, 0}}, 1},
       "observation storage does not match dimensions"},
  };
  for (const auto& c : cases) {
    auto checked = c.observation.validate();
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
}

TEST(SegmentationCreate, ZerosAndSingleForwardJumps) {
  // The first argument sets the number of output-state lists and the second the number of
  // segments. Each segment starts with a single {1, 1.0} jump, the shortest list the jump rule
  // accepts.
  const auto s = SegmentationData::create(2, 3);
  EXPECT_EQ(s.boundaries, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(s.duration_states, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(s.output_states, (std::vector<std::vector<std::int32_t>>{{0, 0, 0}, {0, 0, 0}}));
  ASSERT_EQ(s.outgoing.size(), 3u);
  for (const auto& jumps : s.outgoing) EXPECT_EQ(jumps, (std::vector<JumpParameters>{{1, 1.0f}}));
  EXPECT_TRUE(s.validate().ok());

  // With no lists and no segments, every array is empty and still valid.
  const auto empty = SegmentationData::create(0, 0);
  EXPECT_TRUE(empty.boundaries.empty());
  EXPECT_TRUE(empty.output_states.empty());
  EXPECT_TRUE(empty.validate().ok());
}

// The list must end with exactly one jump of delta 1. Jumps of other deltas, including negative
// ones, may come before it.
TEST(SegmentationValidate, JumpListRule) {
  const char* const rule = "outgoing jumps must terminate with a single delta-1 transition";
  struct Case {
    const char* name;
    std::vector<JumpParameters> jumps;
    bool passes;
  };
  const Case cases[] = {
      {"skip then step", {{2, 0.1f}, {1, 0.9f}}, true},
      {"backward then step", {{-1, 0.1f}, {3, 0.1f}, {1, 0.8f}}, true},
      {"step then skip", {{1, 0.9f}, {2, 0.1f}}, false},
      {"two steps", {{1, 0.5f}, {1, 0.5f}}, false},
      {"no jumps", {}, false},
  };
  for (const auto& c : cases) {
    // Only segment 1's list is replaced; segment 0 keeps its valid default.
    auto s = SegmentationData::create(1, 2);
    s.outgoing[1] = c.jumps;
    auto checked = s.validate();
    EXPECT_EQ(checked.ok(), c.passes) << c.name;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message, rule) << c.name;
    }
  }
}

TEST(SegmentationValidate, LengthsBeforeJumps) {
  const char* const inconsistent = "segmentation arrays have inconsistent lengths";
  struct Case {
    const char* name;
    void (*edit)(SegmentationData&);
  };
  // Every per-segment array, and each output-state list, must have the segment count as its
  // length, whichever one is off.
  const Case cases[] = {
      {"duration states short", [](SegmentationData& s) { s.duration_states.pop_back(); }},
      {"outgoing long", [](SegmentationData& s) { s.outgoing.push_back({{1, 1.0f}}); }},
      {"second output list short", [](SegmentationData& s) { s.output_states[1].pop_back(); }},
      {"boundaries long", [](SegmentationData& s) { s.boundaries.push_back(7); }},
  };
  for (const auto& c : cases) {
    auto s = SegmentationData::create(2, 3);
    s.outgoing[0].clear();  // would fail the jump rule, but lengths come first
    c.edit(s);
    auto checked = s.validate();
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, inconsistent) << c.name;
  }
}

}  // namespace
}  // namespace talvo::hsmm
