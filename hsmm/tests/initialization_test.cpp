/*
 * Tests the initialization counts that collect_initialization and InitializationCounter gather.
 * For each segment, every frame adds one to its emission record's total and occupancy and adds its
 * values and squares to the sums, while the segment adds its length, squared length and one to its
 * duration state. Calls accumulate over utterances, and an optional pooled list gathers the same
 * frame sums per stream whatever the state. Each refusal, whether found before counting or by the
 * check of the sums afterward, must leave the statistics and pooled records bit for bit as they
 * were. A reference that counts into a whole copy fixes the exact order of additions the in-place
 * counter must reproduce.
 */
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
  // Two components here; counting accepts this state only while no segment names it, as the
  // failure case with output state 2 shows.
  stream.emissions.push_back(mixture({0.5f, 0.5f}, {0.0f, 1.0f}, {1.0f, 1.0f}, 1));
  model.streams = {stream};
  // Two duration states, indexed by the segmentation's duration_states.
  model.durations = {duration(1.0f, 1.0f), duration(1.0f, 1.0f)};
  return model;
}

// Every value becomes one frame of the single one-dimensional stream, so frames equals the value
// count.
ObservationData frames_of(std::vector<float> values) {
  ObservationData observation;
  observation.frames = values.size();
  ObservationStreamData stream;
  stream.dimensions = 1;
  stream.values = std::move(values);
  observation.streams.push_back(std::move(stream));
  return observation;
}

// Segment i ends before frame boundaries[i] and starts at the previous boundary, or at 0; the
// output states form the one stream's list.
SegmentationData segments(std::vector<std::int32_t> boundaries, std::vector<std::int32_t> durations,
                          std::vector<std::int32_t> outputs) {
  SegmentationData segmentation;
  segmentation.boundaries = std::move(boundaries);
  segmentation.duration_states = std::move(durations);
  segmentation.output_states = {std::move(outputs)};
  // Each segment gets one jump built from 1 and 1.0, enough to pass the check that outgoing jumps
  // end in a single delta-1 transition.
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
  // Frames 1, 2 and 3 in state 0 give total 3, occupancy 3, sum 6 and sum of squares 1 + 4 + 9 =
  // 14.
  EXPECT_TRUE(same_bits(counted.total, 3.0f));
  EXPECT_TRUE(same_bits(counted.occupancy, {3.0f}));
  EXPECT_TRUE(same_bits(counted.first_order, {6.0f}));
  EXPECT_TRUE(same_bits(counted.second_order, {14.0f}));
  const DurationSufficientStatistics& length = statistics.durations[0];
  // The segment's length 3 gives 3 and 3 x 3 = 9, and each segment adds 1 to occupancy.
  EXPECT_TRUE(same_bits(length.first_order, 3.0f));
  EXPECT_TRUE(same_bits(length.second_order, 9.0f));
  EXPECT_TRUE(same_bits(length.occupancy, 1.0f));
  // The empty segment adds 0, 0 and 1 to its duration state, nothing else.
  EXPECT_TRUE(same_bits(statistics.durations[1].first_order, 0.0f));
  EXPECT_TRUE(same_bits(statistics.durations[1].occupancy, 1.0f));
  // Emission state 1 is named only by the empty segment, so it receives no frames.
  EXPECT_TRUE(same_bits(statistics.streams[0].emissions[1].total, 0.0f));

  // Counts accumulate over utterances.
  ASSERT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f, 3.0f}), segments({3}, {0}, {0})));
  // The same three frames again add 6 to the sum, giving 12, and one more segment to duration
  // state 0.
  EXPECT_TRUE(same_bits(statistics.streams[0].emissions[0].first_order, {12.0f}));
  EXPECT_TRUE(same_bits(statistics.durations[0].occupancy, 2.0f));
}

TEST(InitializationCounts, UnusedTwoComponentMixtureIsAccepted) {
  const ModelParameters model = counting_model();
  ModelSufficientStatistics statistics = zero_statistics(model);
  // Two one-frame segments in states 0 and 1; state 2, the two-component mixture, is never named,
  // so counting succeeds.
  EXPECT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f}), segments({1, 2}, {0, 0}, {0, 1})));
}

::testing::AssertionResult same_record(const GaussianSufficientStatistics& a, const GaussianSufficientStatistics& b) {
  // Returns the first failing comparison so its message names the differing field; dimensions are
  // compared last.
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
  // Segments of 1, 0 and 3 frames cover frames 0 to 3; frame 4, the 100, lies after the last
  // boundary.
  const SegmentationData first_segments = segments({1, 1, 4}, {0, 1, 0}, {1, 0, 1});
  const SegmentationData second_segments = segments({2}, {1}, {0});
  for (auto* pair : {&first, &second}) {
    // Each utterance is paired with its own segmentation by address.
    const SegmentationData& split = pair == &first ? first_segments : second_segments;
    SegmentationData all_in_zero = split;
    // Forcing every output state of the single stream to 0 gathers all counted frames in one
    // record, which is what the pooled record must equal.
    std::fill(all_in_zero.output_states[0].begin(), all_in_zero.output_states[0].end(), 0);
    // The same utterance goes three ways: with the pool, without it, and with all frames tied to
    // state 0.
    ASSERT_TRUE(collect_initialization(statistics, model, *pair, split, &pooled));
    ASSERT_TRUE(collect_initialization(without_pool, model, *pair, split));
    ASSERT_TRUE(collect_initialization(tied, model, *pair, all_in_zero));
  }
  // One observation stream gives one pooled record.
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_TRUE(same_record(pooled[0], tied.streams[0].emissions[0]));
  // Four frames from the first utterance plus two from the second; the frame after the last
  // boundary stays out of the pool too.
  EXPECT_TRUE(same_bits(pooled[0].total, 6.0f));
  // Pooling changes nothing in the per-state counts.
  EXPECT_TRUE(same_bits(statistics, without_pool));
}

TEST(InitializationCounts, PooledFailuresLeaveBothBitIdentical) {
  const ModelParameters model = counting_model();
  // Each case breaks the pooled list or the next utterance after a first good call, and names the
  // refusal expected.
  struct Case {
    const char* name;
    std::function<void(PooledStatistics&, ObservationData&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"pooled of two streams", [](auto& p, auto&) { p.push_back(p.front()); }, "initialization stream counts differ"},
      {"pooled of another dimension",
       [](auto& p, auto&) {
         // The dimension and both sums grow to two entries together, so the record as a whole
         // disagrees with the one-dimensional stream.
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
    // The first call fills the empty pooled list with the stream's record, which each case then
    // alters.
    ASSERT_TRUE(collect_initialization(statistics, model, frames_of({1.0f, 2.0f}), segments({2}, {0}, {0}), &pooled));
    ObservationData observation = frames_of({1.0f, 2.0f, 3.0f, 4.0f});
    c.change(pooled, observation);
    // Snapshots are taken after the change, so the refused call is compared with exactly what it
    // received.
    const ModelSufficientStatistics before = statistics;
    const PooledStatistics pooled_before = pooled;
    // Two segments of two frames each, in states 0 and 1.
    auto counted = collect_initialization(statistics, model, observation, segments({2, 4}, {0, 1}, {0, 1}), &pooled);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message, c.message);
    EXPECT_TRUE(same_bits(statistics, before));
    ASSERT_EQ(pooled.size(), pooled_before.size());
    for (std::size_t k = 0; k < pooled.size(); ++k) EXPECT_TRUE(same_record(pooled[k], pooled_before[k]));
  }

  // A first utterance refused only by the check after counting leaves the
  // pooled records as empty as it found them.
  ModelSufficientStatistics statistics = zero_statistics(model);
  PooledStatistics pooled;
  // 3e38 + 3e38 and 3e38 squared exceed the float range, so only the check of the counted sums can
  // refuse this utterance.
  auto counted = collect_initialization(statistics, model, frames_of({3e38f, 3e38f}), segments({2}, {0}, {0}), &pooled);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message, "Gaussian statistics contain invalid values");
  // When this utterance is refused, the pooled list is not even given its per-stream record.
  EXPECT_TRUE(pooled.empty());
  EXPECT_TRUE(same_bits(statistics, zero_statistics(model)));
}

// Two streams (1 and 2 dimensions), each of three single-component emission
// states and then one of two components, which no segment below names;
// three duration states.
ModelParameters two_stream_model() {
  // Starts from counting_model; the single-component mixture inserted at index 2 pushes the
  // two-component one to index 3, so both streams hold single-component states 0 to 2 and a
  // two-component state 3.
  ModelParameters model = counting_model();
  StreamParameters wide;
  for (int e = 0; e < 3; ++e) wide.emissions.push_back(mixture({1.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, 2));
  // Means and variances list both two-dimensional components, four values each.
  wide.emissions.push_back(mixture({0.5f, 0.5f}, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 2));
  model.streams[0].emissions.insert(model.streams[0].emissions.begin() + 2,
                                    mixture({1.0f}, {0.0f}, {1.0f}, 1));
  model.streams.push_back(wide);
  // A third duration state, so duration index 2 becomes valid.
  model.durations.push_back(duration(1.0f, 1.0f));
  return model;
}

// The route the counter replaced: count into a copy of the whole record,
// check the whole copy against the model and hand it over only when it
// passes. Only for utterances that pass every check made before counting.
Result<void, ModelError> count_on_a_whole_copy(ModelSufficientStatistics& statistics, PooledStatistics& pooled,
                                               const ModelParameters& model, const ObservationData& observation,
                                               const SegmentationData& segmentation) {
  // The statistics are checked against the model before counting, and all counting then goes into
  // copies, so any return before the final moves leaves both outputs untouched.
  if (auto checked = statistics.validate_for(model); !checked) return checked;
  ModelSufficientStatistics counted = statistics;
  PooledStatistics pooled_counted = pooled;
  // An empty pooled list gets one zero record per observation stream, with a single occupancy
  // entry and that stream's dimension.
  if (pooled_counted.empty()) {
    for (const ObservationStreamData& stream : observation.streams) {
      GaussianSufficientStatistics record;
      record.first_order.assign(stream.dimensions, 0.0f);
      record.second_order.assign(stream.dimensions, 0.0f);
      record.occupancy = {0.0f};
      record.dimensions = stream.dimensions;
      pooled_counted.push_back(record);
    }
  }
  std::size_t start = 0;
  // Segment i covers frames from the previous boundary up to boundaries[i]; frames after the last
  // boundary are never visited.
  for (std::size_t i = 0; i < segmentation.boundaries.size(); ++i) {
    const std::size_t end = static_cast<std::size_t>(segmentation.boundaries[i]);
    // Boundaries {2, 2, 5} give lengths 2, 0 and 3; an empty segment still adds one occupancy to
    // its duration state.
    const float length = static_cast<float>(end - start);
    DurationSufficientStatistics& d = counted.durations[static_cast<std::size_t>(segmentation.duration_states[i])];
    d.first_order += length;
    d.second_order += length * length;
    d.occupancy += 1.0f;
    for (std::size_t t = start; t < end; ++t) {
      for (std::size_t k = 0; k < observation.streams.size(); ++k) {
        const ObservationStreamData& stream = observation.streams[k];
        // Each frame goes first into the segment's emission record for stream k, then into that
        // stream's pooled record, with the same float additions in the same order, which fixes the
        // rounding the counter must match.
        for (GaussianSufficientStatistics* r :
             {&counted.streams[k].emissions[static_cast<std::size_t>(segmentation.output_states[k][i])],
              &pooled_counted[k]}) {
          r->total += 1.0f;
          r->occupancy[0] += 1.0f;
          for (std::size_t j = 0; j < stream.dimensions; ++j) {
            // Values are stored frame by frame: dimension j of frame t sits at t x dimensions + j.
            const float x = stream.values[t * stream.dimensions + j];
            r->first_order[j] += x;
            r->second_order[j] += x * x;
          }
        }
      }
    }
    start = end;
  }
  // The sums are checked only after counting, where an overflow to infinity is caught; only a copy
  // that passes replaces the outputs.
  if (auto checked = counted.validate_for(model); !checked) return checked;
  statistics = std::move(counted);
  pooled = std::move(pooled_counted);
  return {};
}

// Runs each step through three routes: the whole-copy reference, one InitializationCounter
// prepared once, and collect_initialization on separate statistics. All three must agree on
// success or message and give bit-identical results after every step, failed ones included.
TEST(InitializationCounts, CountingInPlaceMatchesTheWholeCopyBitForBit) {
  const ModelParameters model = two_stream_model();
  // Frames of two streams whose sums round at every step; `wide_scale`
  // multiplies the second stream (3e38 makes its squares overflow).
  const auto utterance = [](std::size_t frames, float offset, float wide_scale) {
    ObservationData observation;
    observation.frames = frames;
    ObservationStreamData narrow{{}, 1};
    ObservationStreamData wide{{}, 2};
    for (std::size_t t = 0; t < frames; ++t) {
      // Division by 3 and the reciprocals below give values that are not exact in float, so the
      // sums round.
      narrow.values.push_back(offset + static_cast<float>(t) / 3.0f);
      wide.values.push_back(wide_scale * (0.1f * static_cast<float>(t) - offset));
      wide.values.push_back(1.0f / (offset + static_cast<float>(t) + 1.0f));
    }
    observation.streams = {narrow, wide};
    return observation;
  };
  const auto two_streams = [](std::vector<std::int32_t> boundaries, std::vector<std::int32_t> durations,
                              std::vector<std::int32_t> narrow, std::vector<std::int32_t> wide) {
    SegmentationData segmentation = segments(std::move(boundaries), std::move(durations), std::move(narrow));
    segmentation.output_states.push_back(std::move(wide));
    return segmentation;
  };
  struct Step {
    const char* name;
    ObservationData observation;
    SegmentationData segmentation;
    const char* error;  // nullptr: counted
  };
  // The first step's boundaries {2, 2, 5, 6} over 7 frames give segments of 2, 0, 3 and 1 frames
  // and leave frame 6 out. Refused steps sit between good ones, so any trace a refusal left would
  // carry into the later comparisons.
  const Step steps[] = {
      {"states named twice, an empty segment, a frame left over", utterance(7, 0.7f, 1.0f),
       two_streams({2, 2, 5, 6}, {2, 0, 2, 1}, {2, 0, 2, 1}, {1, 2, 1, 0}), nullptr},
      {"one segment", utterance(5, -1.3f, 1.0f), two_streams({5}, {0}, {1}, {2}), nullptr},
      {"squares overflow in the second stream only", utterance(4, 0.25f, 3e38f),
       two_streams({1, 4}, {1, 2}, {0, 2}, {0, 1}), "Gaussian statistics contain invalid values"},
      {"after the failure", utterance(6, 2.5f, 1.0f), two_streams({3, 6}, {1, 2}, {0, 2}, {2, 2}), nullptr},
      {"counts overflow in the first stream", utterance(3, 3e38f, 1.0f), two_streams({3}, {0}, {1}, {0}),
       "Gaussian statistics contain invalid values"},
      {"last", utterance(8, 0.01f, 1.0f), two_streams({4, 8}, {0, 1}, {0, 1}, {1, 0}), nullptr},
  };

  ModelSufficientStatistics whole = zero_statistics(model);
  ModelSufficientStatistics counted = zero_statistics(model);
  ModelSufficientStatistics one_by_one = zero_statistics(model);
  PooledStatistics whole_pooled, counted_pooled;
  // The counter is prepared once over `counted`, and its add calls count into that object, which
  // is what is compared below.
  auto counter = InitializationCounter::prepare(counted, model);
  ASSERT_TRUE(counter);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto by_copy = count_on_a_whole_copy(whole, whole_pooled, model, step.observation, step.segmentation);
    auto in_place = counter->add(step.observation, step.segmentation, &counted_pooled);
    auto checked_each_time = collect_initialization(one_by_one, model, step.observation, step.segmentation);
    // A step must succeed or fail alike on all three routes, and a failure must carry the same
    // message on each.
    ASSERT_EQ(bool(by_copy), step.error == nullptr);
    ASSERT_EQ(bool(in_place), step.error == nullptr);
    ASSERT_EQ(bool(checked_each_time), step.error == nullptr);
    if (step.error != nullptr) {
      EXPECT_EQ(by_copy.error().message, step.error);
      EXPECT_EQ(in_place.error().message, step.error);
      EXPECT_EQ(checked_each_time.error().message, step.error);
    }
    // Compared after every step, so a refused step that left partial counts behind would show at
    // once.
    EXPECT_TRUE(same_bits(counted, whole));
    EXPECT_TRUE(same_bits(one_by_one, whole));
    ASSERT_EQ(counted_pooled.size(), whole_pooled.size());
    for (std::size_t k = 0; k < counted_pooled.size(); ++k) EXPECT_TRUE(same_record(counted_pooled[k], whole_pooled[k]));
  }
  // Wide-stream state 1 gets 2 + 3 frames in the first step and 4 in the last. The refused third
  // step, which names it for 3 frames, adds nothing, so the total is 9.
  EXPECT_TRUE(same_bits(counted.streams[1].emissions[1].total, 9.0f));
}

// Each case breaks one input to a call that would otherwise succeed, checks the refusal message,
// and requires the statistics to be unchanged.
TEST(InitializationCounts, FailuresLeaveTheStatisticsBitIdentical) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ModelSufficientStatistics&, ObservationData&, SegmentationData&)> change;
    const char* message;
  };
  // Duration state 2 is out of range for the two-state model, and emission state 2 is the
  // two-component mixture. 3e38 + 3e38 overflows only once the sums are counted.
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
         // Four values at two dimensions make two frames, so storage matches and only the
         // dimension differs from the model's one-dimensional stream.
         o.streams[0].dimensions = 2;
         o.frames = 2;
       },
       "initialization feature dimensions differ"},
      {"NaN feature after the last boundary",
       [&](auto&, auto& o, auto& g) {
         // Moving the last boundary to 3 leaves frame 3 uncounted, yet its NaN is still refused,
         // because finiteness covers every frame, not only the counted ones.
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
    // Nonzero starting counts in duration state 0 let the unchanged check catch a refused call
    // that resets them as well as one that adds to them.
    statistics.durations[0] = {1.0f, 1.0f, 1.0f};
    ObservationData observation = frames_of({1.0f, 2.0f, 3.0f, 4.0f});
    // The untouched call has four frames in two segments of two, with duration states 0 and 1 and
    // emission states 0 and 1.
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
