/*
 * Tests utterances::split_features, which takes a feature matrix, a file name, options and a model
 * source, and returns either an IoError or a split holding a phone map, a phone sequence, a model
 * definition, segmentations, models and labels. Inputs are synthetic: layout turns run lengths
 * into a voiced mask and recording turns that mask into a two-column matrix, so the true
 * boundaries are known exactly. The tests check the order and text of the validation errors, the
 * structures built for a small case, the zero-utterance case, recovery of real boundaries, reuse
 * of given models, and the error conversion helpers.
 */
#include "toolkit/src/utterances.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
// Failure output shows the kind and text of an error.
[[maybe_unused]] static void PrintTo(const IoError& error, std::ostream* out) {
  *out << "IoError(" << static_cast<int>(error.kind) << ", \"" << error.display() << "\")";
}
}  // namespace talvo

namespace talvo::toolkit {
namespace {

using utterances::UtteranceModelSource;
using utterances::UtteranceOptions;

// A recording of two feature columns: silence near (0, 0), utterances near
// (4, -3), with a small deterministic ripple so that no variance is zero.
// `voiced[t]` says which frames are voiced.
Features recording(const std::vector<bool>& voiced) {
  Features features;
  features.frames = voiced.size();
  features.columns = 2;
  // Values are stored row-major, so frame t occupies indices 2t and 2t+1.
  for (std::size_t t = 0; t < voiced.size(); ++t) {
    // (t * 7919) % 13 lies in 0..12, so the ripple stays below 0.1; for t = 1 it is 7919 % 13 = 2,
    // giving 0.2 / 13, about 0.015. It is added to the first column and subtracted from the
    // second.
    const float ripple = 0.1f * static_cast<float>((t * 7919) % 13) / 13.0f;
    features.values.push_back((voiced[t] ? 4.0f : 0.0f) + ripple);
    features.values.push_back((voiced[t] ? -3.0f : 0.0f) - ripple);
  }
  return features;
}

// Frames of alternating silence and utterance runs, silence first.
std::vector<bool> layout(const std::vector<std::size_t>& runs) {
  std::vector<bool> voiced;
  // Run i is filled with i % 2 == 1, so even-indexed runs are silence; {10, 10, 10} gives 30
  // frames: 10 silent, 10 voiced, 10 silent.
  for (std::size_t i = 0; i < runs.size(); ++i) voiced.insert(voiced.end(), runs[i], i % 2 == 1);
  return voiced;
}

// Default-constructed model source, passed by every call that does not supply its own model.
const UtteranceModelSource fresh{};

TEST(SplitFeatures, ChecksComeFirstAndInOrder) {
  const Features good = recording(layout({10, 10, 10}));
  Features no_frames;
  no_frames.columns = 2;
  Features short_values = good;
  short_values.values.pop_back();
  Features not_finite = good;
  // Index 17 is frame 8, second column.
  not_finite.values[17] = std::numeric_limits<float>::quiet_NaN();
  Features infinite = good;
  // Index 3 is frame 1, second column.
  infinite.values[3] = -std::numeric_limits<float>::infinity();
  Features no_columns = good;
  no_columns.columns = 0;

  // Starts from default options and applies one change, so each case differs from the defaults in
  // only the fields it sets.
  auto with = [](auto change) {
    UtteranceOptions options;
    change(options);
    return options;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr const char* count = "utterance count exceeds the legacy state range";
  constexpr const char* invalid = "invalid utterance options or feature matrix";
  constexpr const char* search = "duration search exceeds i32";

  struct Case {
    const char* name;
    Features features;
    UtteranceOptions options;
    const char* message;
  };
  // The cases fix the order of checks. The utterance count is checked first, even with no frames
  // and a NaN hop; 1073741823, one below the rejected count, passes that check. Options come next,
  // then the matrix, and the search length comes last. A 1e-9 hop fails the search only when the
  // matrix is valid, and with a NaN matrix it yields the generic message.
  const std::vector<Case> cases = {
      {"too many utterances before anything else", no_frames,
       with([&](UtteranceOptions& o) { o.utterances = 1073741824; o.hop_seconds = nan; }), count},
      {"largest utterance count passes the first check", good,
       with([](UtteranceOptions& o) { o.utterances = 1073741823; o.hop_seconds = 0.0; }), invalid},
      {"zero hop", good, with([](UtteranceOptions& o) { o.hop_seconds = 0.0; }), invalid},
      {"negative zero hop", good, with([](UtteranceOptions& o) { o.hop_seconds = -0.0; }), invalid},
      {"negative hop", good, with([](UtteranceOptions& o) { o.hop_seconds = -0.01; }), invalid},
      {"NaN hop", good, with([&](UtteranceOptions& o) { o.hop_seconds = nan; }), invalid},
      {"infinite hop", good, with([&](UtteranceOptions& o) { o.hop_seconds = inf; }), invalid},
      {"infinite silence", good, with([&](UtteranceOptions& o) { o.minimum_silence_seconds = inf; }), invalid},
      {"NaN voicing", good, with([&](UtteranceOptions& o) { o.minimum_voicing_seconds = nan; }), invalid},
      {"too many iterations", good, with([](UtteranceOptions& o) { o.iterations = 2147483648; }), invalid},
      {"no frames", no_frames, {}, invalid},
      {"no columns", no_columns, {}, invalid},
      {"values short of frames x columns", short_values, {}, invalid},
      {"NaN value", not_finite, {}, invalid},
      {"infinite value", infinite, {}, invalid},
      {"matrix checked before the search length", not_finite,
       with([](UtteranceOptions& o) { o.hop_seconds = 1e-9; }), invalid},
      {"search length past i32", good, with([](UtteranceOptions& o) { o.hop_seconds = 1e-9; }), search},
      {"subnormal hop", good, with([](UtteranceOptions& o) { o.hop_seconds = 5e-324; }), search},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, and the whole IoError, kind and text, must match.
    auto split = utterances::split_features(c.features, "a.raw", c.options, fresh);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), IoError::invalid_data(c.message));
  }
}

TEST(SplitFeatures, BuildsTheTwoPhoneMapAndThePhoneSequence) {
  UtteranceOptions options;
  options.utterances = 2;
  options.iterations = 2;
  options.minimum_voicing_seconds = 0.25;
  // Five runs of 8 frames: sil, utt, sil, utt, sil, 40 frames in all.
  auto split = utterances::split_features(recording(layout({8, 8, 8, 8, 8})), "rec.param", options, fresh);
  ASSERT_TRUE(split) << split.error().display();

  // The silence floor of 0.3 comes from the default options, because only the voicing minimum is
  // set here. Each phone has one state, and its duration and output indices are 0 for sil and 1
  // for utt.
  EXPECT_EQ(split->phonemap.serialize(),
            R"({"phone_map":{"sil":{"states":[{"dur":0,"out":[0]}],"durfloor":[0.3]},)"
            R"("utt":{"states":[{"dur":1,"out":[1]}],"durfloor":[0.25]}}})");
  EXPECT_EQ(split->phones, (std::vector<std::string>{"sil", "utt", "sil", "utt", "sil"}));

  const definition::ModelDefinition& definition = split->definition;
  EXPECT_EQ(definition.ndurstate, 2u);
  ASSERT_EQ(definition.streamdef.size(), 1u);
  EXPECT_EQ(definition.streamdef[0], (definition::StreamDefinition{2, 2, 1, 1.0f}));
  // ceil(0.3 / 0.1) and ceil(0.25 / 0.1) frames.
  ASSERT_EQ(definition.dur_attr.size(), 2u);
  EXPECT_EQ(definition.dur_attr[0].floor, 3);
  EXPECT_EQ(definition.dur_attr[1].floor, 3);

  // The initial segmentation is the even spread before any training: one file under the given
  // name.
  ASSERT_EQ(split->initial_segmentation.file_list.size(), 1u);
  const labels::SegmentedFile& initial = split->initial_segmentation.file_list[0];
  EXPECT_EQ(initial.filename, "rec.param");
  EXPECT_TRUE(initial.extra.empty() && split->initial_segmentation.extra.empty());
  ASSERT_EQ(initial.states.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // State i ends at frame 8 * (i + 1), so at 8, 16, 24, 32 and 40, and its duration index
    // alternates 0 and 1.
    EXPECT_EQ(initial.states[i].time, 8.0 * static_cast<double>(i + 1));
    EXPECT_EQ(initial.states[i].dur, i % 2);
    EXPECT_EQ(*initial.states[i].ext[0].as_string(), i % 2 ? "utt" : "sil");
  }
}

TEST(SplitFeatures, NoUtterancesGiveOneSilence) {
  UtteranceOptions options;
  options.utterances = 0;
  options.iterations = 1;
  auto split = utterances::split_features(recording(layout({12})), "quiet", options, fresh);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(split->phones, std::vector<std::string>{"sil"});
  ASSERT_EQ(split->labels.size(), 1u);
  // Twelve frames at the default 0.1 hop: 12 * 0.1 in double arithmetic is 1.2000000000000002.
  EXPECT_EQ(split->labels[0], (labels::Label{0.0, 1.2000000000000002, "sil"}));
}

// The true runs are 20 frames apart from the even spread at most by 7
// frames; with 5 utterances each frame is scored for the states next to its
// initial one, so the search can reach the true boundaries.
TEST(SplitFeatures, FindsUtterancesBetweenSilences) {
  // Eleven runs, six silences and five utterances, 220 frames in all.
  const std::vector<std::size_t> runs = {26, 14, 25, 20, 15, 27, 18, 14, 22, 20, 19};
  UtteranceOptions options;
  options.utterances = 5;
  options.hop_seconds = 0.01;
  options.minimum_silence_seconds = 0.05;
  options.minimum_voicing_seconds = 0.05;
  options.iterations = 15;
  auto split = utterances::split_features(recording(layout(runs)), "five", options, fresh);
  ASSERT_TRUE(split) << split.error().display();

  EXPECT_TRUE(split->uninitialized_model.has_value());
  EXPECT_TRUE(split->initialized_model.has_value());
  // One record is kept per requested iteration, numbered from 0.
  ASSERT_EQ(split->iterations.size(), 15u);
  EXPECT_EQ(split->iterations[14].iteration, 14u);

  ASSERT_EQ(split->alignment.file_list.size(), 1u);
  EXPECT_EQ(split->alignment.file_list[0].filename, "five");
  const std::vector<labels::State>& aligned = split->alignment.file_list[0].states;
  ASSERT_EQ(aligned.size(), runs.size());
  ASSERT_EQ(split->labels.size(), runs.size());
  std::size_t end = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    end += runs[i];
    // Utterances are named by their order, i / 2, so run 1 is "0" and run 3 is "1".
    const std::string name = i % 2 ? std::to_string(i / 2) : "sil";
    EXPECT_EQ(*aligned[i].ext[0].as_string(), name);
    // The aligned end frame must lie within one frame of the true cumulative end.
    EXPECT_NEAR(aligned[i].time, static_cast<double>(end), 1.0);
    EXPECT_EQ(split->labels[i].name, name);
    // Label end times in seconds are the aligned frame times multiplied by the 0.01 hop.
    EXPECT_DOUBLE_EQ(split->labels[i].end, aligned[i].time * 0.01);
  }
}

TEST(SplitFeatures, GivenModelsAreTrainedFurtherOrUsedAsTheyAre) {
  UtteranceOptions options;
  options.iterations = 2;
  const Features features = recording(layout({10, 12, 10}));
  auto first = utterances::split_features(features, "a", options, fresh);
  ASSERT_TRUE(first) << first.error().display();
  // The model trained by the first call serves as the given model in both later calls.
  const hsmm::ModelParameters given = first->model;

  // An initialized source is trained further: two more iterations run, and no intermediate models
  // are returned.
  const UtteranceModelSource initialized{UtteranceModelSource::Kind::initialized, &given};
  auto again = utterances::split_features(features, "a", options, initialized);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->uninitialized_model || again->initialized_model);
  EXPECT_EQ(again->iterations.size(), 2u);

  // A trained source is used unchanged: no iterations run, and the returned model equals the given
  // one.
  const UtteranceModelSource trained{UtteranceModelSource::Kind::trained, &given};
  auto used = utterances::split_features(features, "a", options, trained);
  ASSERT_TRUE(used) << used.error().display();
  EXPECT_FALSE(used->uninitialized_model || used->initialized_model);
  EXPECT_TRUE(used->iterations.empty());
  EXPECT_EQ(used->model, given);
  EXPECT_EQ(used->labels.size(), 3u);
  // The middle label is the single utterance, named "0".
  EXPECT_EQ(used->labels[1].name, "0");

  // A given model of the wrong shape fails where the segmentation is read.
  hsmm::ModelParameters one_state = given;
  one_state.durations.pop_back();
  const UtteranceModelSource unusable{UtteranceModelSource::Kind::trained, &one_state};
  // Validation of the options and matrix passes; the failure comes only from the model's shape.
  auto refused = utterances::split_features(features, "a", options, unusable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IoError::invalid_data("duration state is missing or out of range"));
}

TEST(UtteranceErrors, ConversionsKeepTheTextAsInvalidData) {
  // Each conversion keeps the error text unchanged and marks it as invalid data.
  EXPECT_EQ(utterances::invalid(ModelError{"m"}), IoError::invalid_data("m"));
  EXPECT_EQ(utterances::invalid(SignalError{"s"}), IoError::invalid_data("s"));
  EXPECT_EQ(utterances::invalid(json::Error{"j at line 1 column 2"}), IoError::invalid_data("j at line 1 column 2"));
  // The flag chooses the message: true for a capacity past the collection maximum, false for an
  // allocator failure.
  EXPECT_EQ(utterances::invalid_reservation(true),
            IoError::invalid_data(
                "memory allocation failed because the computed capacity exceeded the collection's maximum"));
  EXPECT_EQ(utterances::invalid_reservation(false),
            IoError::invalid_data("memory allocation failed because the memory allocator returned an error"));
  EXPECT_EQ(utterances::invalid_duration_search(), IoError::invalid_data("duration search exceeds i32"));
}

}  // namespace
}  // namespace talvo::toolkit
