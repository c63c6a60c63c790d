/*
 * Tests the sufficient-statistics records built from a model. Creation yields zeroed records
 * shaped like the model, or the mixture check's error for a malformed mixture. validate_for checks
 * counts, shapes and value classes in a fixed order. merge adds element by element, and merge_part
 * over any number of parts gives the same bits as one whole merge. TouchedRecords gathers the
 * records one segmentation uses, checks them as the whole check would, and restore undoes every
 * change it or its caller made.
 */
#include "hsmm/src/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm {
namespace {

using testing::duration;
using testing::mixture;
using testing::same_bits;

// Two streams (one mixture of 2 x 3, one of 1 x 1) and two duration states.
ModelParameters small_model() {
  ModelParameters model;
  StreamParameters first;
  first.weight = 1.0f;
  // Two components over three dimensions need 2 x 3 = 6 means and variances; mixture() adds six
  // zero floors to match.
  first.emissions.push_back(mixture({0.5f, 0.5f}, std::vector<float>(6, 0.0f), std::vector<float>(6, 1.0f), 3));
  StreamParameters second;
  second.weight = 1.0f;
  second.emissions.push_back(mixture({1.0f}, {0.0f}, {1.0f}, 1));
  model.streams = {first, second};
  model.durations = {duration(3.0f, 1.0f), duration(4.0f, 1.0f)};
  return model;
}

// An empty model and an empty stream both give empty records, and an empty record validates
// against the empty model.
TEST(Statistics, EmptyModelGivesEmptyRecordThatValidates) {
  ModelParameters model;
  auto statistics = ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(statistics);
  EXPECT_TRUE(statistics->streams.empty());
  EXPECT_TRUE(statistics->durations.empty());
  EXPECT_TRUE(statistics->validate_for(model));

  StreamParameters empty_stream;
  auto stream = StreamSufficientStatistics::from_stream(empty_stream);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->emissions.empty());
}

TEST(Statistics, ZeroRecordIsShapedLikeTheModel) {
  const ModelParameters model = small_model();
  auto statistics = ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(statistics);
  ASSERT_EQ(statistics->streams.size(), 2u);
  // at(0) throws on a missing record instead of reading past the end.
  const GaussianSufficientStatistics& record = statistics->streams[0].emissions.at(0);
  // First and second order hold one entry per component per dimension (6), occupancy one per
  // component (2).
  EXPECT_TRUE(same_bits(record.first_order, std::vector<float>(6, 0.0f)));
  EXPECT_TRUE(same_bits(record.second_order, std::vector<float>(6, 0.0f)));
  EXPECT_TRUE(same_bits(record.occupancy, std::vector<float>(2, 0.0f)));
  EXPECT_EQ(record.dimensions, 3u);
  // Bitwise, so the zero total must be +0.0, not -0.0.
  EXPECT_TRUE(same_bits(record.total, 0.0f));
  ASSERT_EQ(statistics->durations.size(), 2u);
  EXPECT_TRUE(same_bits(statistics->durations[1].occupancy, 0.0f));
  EXPECT_TRUE(statistics->validate_for(model));
}

TEST(Statistics, CreationRunsTheMixtureCheckOnEveryStreamFirst) {
  struct Case {
    const char* name;
    std::function<void(ModelParameters&)> damage;
    const char* message;
  };
  // Each case damages a fresh small_model in one place and expects the mixture check's own
  // message. The first case breaks only the second stream, so the check must run on every stream,
  // not just the first.
  const Case cases[] = {
      {"second stream has zero dimensions", [](ModelParameters& m) { m.streams[1].emissions[0].dimensions = 0; },
       "mixture count and dimensions must be positive"},
      {"no components", [](ModelParameters& m) { m.streams[0].emissions[0].weights.clear(); },
       "mixture count and dimensions must be positive"},
      {"legacy range", [](ModelParameters& m) { m.streams[1].emissions[0].dimensions = 2147483648u; },
       "dimensions exceed the legacy format"},
      {"floors one short", [](ModelParameters& m) { m.streams[0].emissions[0].variance_floors.pop_back(); },
       "parameter lengths do not match dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelParameters model = small_model();
    c.damage(model);
    auto statistics = ModelSufficientStatistics::from_model(model);
    ASSERT_FALSE(statistics);
    EXPECT_EQ(statistics.error().message, c.message);
  }
}

TEST(Statistics, ValidationChecksCountsShapesAndValueClasses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(ModelSufficientStatistics&)> change;
    const char* message;  // nullptr: passes
  };
  // Each case changes one fresh zero record; a null message means validation must pass.
  const Case cases[] = {
      {"negative zero total passes", [](auto& s) { s.streams[0].emissions[0].total = -0.0f; }, nullptr},
      {"negative first order passes", [](auto& s) { s.streams[0].emissions[0].first_order[4] = -5.0f; }, nullptr},
      {"tiny negative total", [](auto& s) { s.streams[0].emissions[0].total = -1e-30f; },
       "Gaussian statistics contain invalid values"},
      {"NaN total", [&](auto& s) { s.streams[1].emissions[0].total = nan; }, "Gaussian statistics contain invalid values"},
      {"NaN first order", [&](auto& s) { s.streams[0].emissions[0].first_order[0] = nan; },
       "Gaussian statistics contain invalid values"},
      {"infinite first order", [&](auto& s) { s.streams[0].emissions[0].first_order[0] = -inf; },
       "Gaussian statistics contain invalid values"},
      {"negative second order", [](auto& s) { s.streams[0].emissions[0].second_order[5] = -1.0f; },
       "Gaussian statistics contain invalid values"},
      {"NaN occupancy", [&](auto& s) { s.streams[0].emissions[0].occupancy[1] = nan; },
       "Gaussian statistics contain invalid values"},
      {"wrong dimensions", [](auto& s) { s.streams[0].emissions[0].dimensions = 2; },
       "Gaussian statistics dimensions differ from the model"},
      {"short occupancy", [](auto& s) { s.streams[0].emissions[0].occupancy.pop_back(); },
       "Gaussian statistics dimensions differ from the model"},
      {"extra duration state", [](auto& s) { s.durations.emplace_back(); },
       "statistics stream or duration counts differ from the model"},
      {"missing stream", [](auto& s) { s.streams.pop_back(); },
       "statistics stream or duration counts differ from the model"},
      {"extra emission", [](auto& s) { s.streams[1].emissions.push_back(s.streams[1].emissions[0]); },
       "statistics emission counts differ from the model"},
      {"first stream error reported before second stream count",
       [](auto& s) {
         s.streams[0].emissions[0].total = -1.0f;
         s.streams[1].emissions.clear();
       },
       "Gaussian statistics contain invalid values"},
      {"negative duration sum", [](auto& s) { s.durations[1].second_order = -1.0f; },
       "duration statistics must be finite and nonnegative"},
      {"NaN duration occupancy", [&](auto& s) { s.durations[0].occupancy = nan; },
       "duration statistics must be finite and nonnegative"},
  };
  const ModelParameters model = small_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh statistics per case, so one case's change never leaks into the next.
    auto statistics = ModelSufficientStatistics::from_model(model);
    ASSERT_TRUE(statistics);
    c.change(*statistics);
    auto checked = statistics->validate_for(model);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST(Statistics, ValidationAgainstAMalformedMixtureReportsTheMixtureCheck) {
  ModelParameters model = small_model();
  // Statistics come from the intact model before it loses a mean, so only the mixture is
  // malformed; checking the record reports the mixture's length error, showing it runs first.
  auto statistics = ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(statistics);
  model.streams[0].emissions[0].means.pop_back();
  auto checked = statistics->streams[0].emissions[0].validate_for(model.streams[0].emissions[0]);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "parameter lengths do not match dimensions");
}

TEST(Statistics, MergeAddsEveryElementAndKeepsDimensions) {
  const ModelParameters model = small_model();
  auto target = ModelSufficientStatistics::from_model(model);
  auto source = ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(target && source);
  // Duration records are first order, second order, occupancy. Every value here is a sum of powers
  // of two, so 1 + 0.5, 2 + 0.25 and 3 + 0.125 are exact and the bitwise compare holds.
  target->durations[0] = {1.0f, 2.0f, 3.0f};
  source->durations[0] = {0.5f, 0.25f, 0.125f};
  target->streams[0].emissions[0].first_order[2] = 1.5f;
  source->streams[0].emissions[0].first_order[2] = -4.0f;
  source->streams[0].emissions[0].second_order[5] = 7.0f;
  source->streams[0].emissions[0].occupancy[1] = 2.0f;
  source->streams[1].emissions[0].total = 9.0f;

  ModelSufficientStatistics expected = *target;
  expected.durations[0] = {1.5f, 2.25f, 3.125f};
  // 1.5 + -4 = -2.5 exactly; elements the source left at zero keep the target's value.
  expected.streams[0].emissions[0].first_order[2] = -2.5f;
  expected.streams[0].emissions[0].second_order[5] = 7.0f;
  expected.streams[0].emissions[0].occupancy[1] = 2.0f;
  expected.streams[1].emissions[0].total = 9.0f;

  target->merge(*source);
  EXPECT_TRUE(same_bits(*target, expected));
  // Dimensions are a shape, not a sum, and must not be added.
  EXPECT_EQ(target->streams[0].emissions[0].dimensions, 3u);
}

TEST(Statistics, MergingPartByPartEqualsMergingWhole) {
  // Five emission records in one stream and one in the other: part counts
  // that divide them unevenly, and more parts than records.
  ModelParameters model = small_model();
  // Four copies give stream 0 five emission records; with stream 1's one, six records in all.
  for (int e = 0; e < 4; ++e) model.streams[0].emissions.push_back(model.streams[0].emissions[0]);
  auto target = ModelSufficientStatistics::from_model(model);
  auto source = ModelSufficientStatistics::from_model(model);
  ASSERT_TRUE(target && source);
  float value = 0.1f;
  // The running value rises with every write, so each element gets a distinct nonzero value and
  // source differs from target.
  const auto fill = [&](ModelSufficientStatistics& record) {
    for (DurationSufficientStatistics& d : record.durations) d = {value += 0.7f, value += 0.3f, value += 1.1f};
    for (StreamSufficientStatistics& stream : record.streams) {
      for (GaussianSufficientStatistics& e : stream.emissions) {
        e.total = value += 0.9f;
        for (auto* values : {&e.first_order, &e.second_order, &e.occupancy}) {
          for (float& v : *values) v = value += 0.37f;
        }
      }
    }
  };
  fill(*target);
  fill(*source);
  ModelSufficientStatistics whole = *target;
  whole.merge(*source);
  // 2 and 7 split six records unevenly, and 7 is more parts than records. Each pass restarts from
  // target; bitwise equality with the whole merge means each element is added exactly once, with
  // the same rounding.
  for (const std::size_t parts : {1u, 2u, 3u, 7u}) {
    ModelSufficientStatistics merged = *target;
    for (std::size_t part = 0; part < parts; ++part) merged.merge_part(*source, part, parts);
    EXPECT_TRUE(same_bits(merged, whole)) << parts << " parts";
  }
}

// A model of three states per stream and duration: what one utterance's
// segments touch is a part of it.
ModelParameters three_state_model() {
  ModelParameters model = small_model();
  for (StreamParameters& stream : model.streams) {
    stream.emissions.push_back(stream.emissions[0]);
    stream.emissions.push_back(stream.emissions[0]);
  }
  model.durations.push_back(duration(5.0f, 1.0f));
  return model;
}

// Segments using emission states 2, 0, 2 in stream 0 and 1, 1, 1 in stream
// 1, and duration states 2, 2, 0.
SegmentationData touching_segments() {
  // Two streams and three segments, matching the arrays set below.
  SegmentationData segmentation = SegmentationData::create(2, 3);
  segmentation.boundaries = {2, 4, 6};
  segmentation.duration_states = {2, 2, 0};
  segmentation.output_states = {{2, 0, 2}, {1, 1, 1}};
  return segmentation;
}

// The check of the touched records must report what the whole check reports
// once they changed: an emission record before a duration record, whatever
// their order among the segments. `restore` puts back the records as they
// were, in a whole target and in a sparse one, which also drops what it made.
TEST(TouchedRecords, ValidateAsTheWholeCheckAndRestore) {
  const ModelParameters model = three_state_model();
  ModelSufficientStatistics whole = *ModelSufficientStatistics::from_model(model);
  whole.streams[0].emissions[2].total = 2.0f;
  whole.durations[2].occupancy = 1.0f;
  const ModelSufficientStatistics before = whole;
  auto records = TouchedRecords::gather(whole, model, touching_segments());
  ASSERT_TRUE(records);
  // emission(stream, segment) and duration(segment) point into whole itself. Segments 0 and 2 both
  // use state 2 in stream 0, so both return the same record; segment 1's duration state is 2.
  EXPECT_EQ(&records->emission(0, 0), &whole.streams[0].emissions[2]);
  EXPECT_EQ(&records->emission(0, 2), &whole.streams[0].emissions[2]);
  EXPECT_EQ(&records->emission(1, 1), &whole.streams[1].emissions[1]);
  EXPECT_EQ(&records->duration(1), &whole.durations[2]);
  // Segment 2's duration state is 0 and segment 0's stream 1 state is 1; the write of 7 to stream
  // 0 state 0 stays a valid value.
  records->duration(2).first_order = std::numeric_limits<float>::quiet_NaN();
  records->emission(1, 0).occupancy[0] = -1.0f;
  records->emission(0, 1).first_order[0] = 7.0f;
  // First pass: both errors are present and the emission error is reported. The loop then repairs
  // the occupancy, so the second pass sees only the NaN duration.
  for (const char* expected : {"Gaussian statistics contain invalid values",
                               "duration statistics must be finite and nonnegative"}) {
    EXPECT_EQ(records->validate(model).error().message, expected);
    EXPECT_EQ(whole.validate_for(model).error().message, expected);
    records->emission(1, 0).occupancy[0] = 1.0f;
  }
  records->duration(2).first_order = 1.0f;
  EXPECT_TRUE(records->validate(model));
  EXPECT_TRUE(whole.validate_for(model));
  // Undoes the repairs, the 7 and the NaN's replacement, bringing back the 2.0 total and 1.0
  // occupancy of before.
  records->restore();
  EXPECT_TRUE(same_bits(whole, before));

  SparseSufficientStatistics sparse;
  sparse.streams.resize(1);
  // Only stream 0 state 2 exists before gathering; gather creates stream 1, stream 0 state 0 and
  // duration states 2 and 0.
  sparse.streams[0].emplace(2, before.streams[0].emissions[2]);
  const SparseSufficientStatistics sparse_before = sparse;
  auto made = TouchedRecords::gather(sparse, model, touching_segments());
  ASSERT_TRUE(made);
  EXPECT_EQ(sparse.streams.size(), 2u);
  EXPECT_EQ(sparse.streams[0].size(), 2u);
  EXPECT_EQ(sparse.durations.size(), 2u);
  // This record existed before gathering; restore must put back its old total and erase the
  // created records.
  made->emission(0, 0).total += 1.0f;
  made->restore();
  EXPECT_TRUE(sparse == sparse_before);
}

TEST(Statistics, ZerosGivesTheRequestedCountOrAnError) {
  auto values = statistics::zeros(4);
  ASSERT_TRUE(values);
  EXPECT_TRUE(same_bits(*values, std::vector<float>(4, 0.0f)));
  // SIZE_MAX / 2 floats would need about twice the address space in bytes, so zeros must return an
  // error instead of throwing.
  auto huge = statistics::zeros(std::numeric_limits<std::size_t>::max() / 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "statistics allocation failed");
}

}  // namespace
}  // namespace talvo::hsmm
