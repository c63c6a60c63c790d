/*
 * Tests for turning a model, raw float feature bytes and labelled states into training data. They
 * cover the model's stream dimensions and state counts, the split of frames into streams under a
 * frame limit, and feature reading from an in-memory map or from disk. They also cover converting
 * states into segmentations with jump probabilities, loading whole file lists, and cutting an
 * utterance into groups of one phone. Small helpers build models, counting float buffers and JSON
 * state lists, so each expected value shows where it came from. Many tests run two routes to one
 * result and require equal values or the same error: model against shape, memory against disk, or
 * a whole load against its pieces.
 */
#include "toolkit/src/dataset.h"

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/tests/temp_dir.h"

#include "hsmm/src/serial.h"
#include "toolkit/src/json.h"
#include "toolkit/src/rawfloat.h"
#include "toolkit/src/segmentation.h"

namespace talvo {
// Failure output shows the kind and text of an error.
[[maybe_unused]] static void PrintTo(const IoError& error, std::ostream* out) {
  *out << "IoError(" << static_cast<int>(error.kind) << ", \"" << error.display() << "\")";
}
}  // namespace talvo

namespace talvo::toolkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A model with one emission state of one component per listed dimension
// (one stream each), `emissions` emission states per stream and
// `durations` duration states.
hsmm::ModelParameters model_with(std::vector<std::size_t> stream_dimensions, std::size_t emissions = 1,
                                 std::size_t durations = 1) {
  // Every stream gets `emissions` copies of a one-component mixture of its dimension, and the
  // model gets `durations` default duration entries; for example model_with({2, 3}, 3, 2) gives
  // two streams of three emission states each and two duration states.
  hsmm::ModelParameters model;
  for (const std::size_t d : stream_dimensions) {
    hsmm::StreamParameters stream;
    for (std::size_t e = 0; e < emissions; ++e) stream.emissions.push_back(*hsmm::GaussianMixtureParameters::create(1, d));
    model.streams.push_back(std::move(stream));
  }
  model.durations.resize(durations);
  return model;
}

// Encodes the floats as rawfloat bytes, the form read_observation and both feature sources decode;
// some tests append bytes afterwards to leave a partial scalar.
Bytes bytes_of(const std::vector<float>& values) { return rawfloat::encode(values); }

// Values 1 to count, so each number's position in an output reveals where it came from; count 0
// gives an empty vector.
std::vector<float> counting(std::size_t count) {
  std::vector<float> values;
  for (std::size_t i = 1; i <= count; ++i) values.push_back(static_cast<float>(i));
  return values;
}

// Two routes to one result agree: equal values, or the same error.
template <class T>
::testing::AssertionResult same_result(const Result<T, IoError>& a, const Result<T, IoError>& b) {
  // A success and a failure never agree; two successes compare values with ==, two failures
  // compare whole errors, and the failure text shows both error displays.
  if (a.ok() != b.ok()) return ::testing::AssertionFailure() << "one route failed, the other did not";
  if (a.ok() ? *a == *b : a.error() == b.error()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (a.ok() ? "values differ" : a.error().display() + " != " + b.error().display());
}

TEST(DatasetDimensions, FirstEmissionOfEachStreamAfterEveryMixtureCheck) {
  // A valid model yields the dimension of each stream's first emission state, in stream order.
  EXPECT_EQ(*dataset::dimensions(model_with({2, 3})), (std::vector<std::size_t>{2, 3}));

  struct Case {
    const char* name;
    hsmm::ModelParameters model;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"no streams", hsmm::ModelParameters{}, "model requires observation streams"});
  {
    auto model = model_with({2, 3});
    model.streams[1].emissions.clear();
    model.streams[0].emissions[0].means.pop_back();
    // The mixture checks of every stream come before the emission-state check.
    cases.push_back({"mixture lengths before empty stream", model, "parameter lengths do not match dimensions"});
  }
  {
    auto model = model_with({2, 3});
    model.streams[0].emissions.clear();
    cases.push_back({"stream without emissions", model, "stream requires emission states"});
  }
  {
    auto model = model_with({2});
    // Without weights the mixture has zero components, which is reported as a count problem rather
    // than a length mismatch.
    model.streams[0].emissions[0].weights.clear();
    cases.push_back({"no components", model, "mixture count and dimensions must be positive"});
  }
  // For each faulty model, both dimensions and model_shape must fail with the identical
  // invalid-data error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dataset::dimensions(c.model);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), IoError::invalid_data(c.message));
    auto shape = dataset::model_shape(c.model);
    ASSERT_FALSE(shape.ok());
    EXPECT_EQ(shape.error(), result.error());
  }

  // The shape holds the counts states are checked against.
  auto model = model_with({2, 3}, 4, 5);
  // Dropping one of stream 1's four emission states gives counts {4, 3}; the duration count is the
  // size of durations, here 5.
  model.streams[1].emissions.pop_back();
  auto shape = dataset::model_shape(model);
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->dimensions, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(shape->emission_counts, (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(shape->duration_count, 5u);
}

// Ten counting values over dimensions {2, 3} make two frames of five: frame 0 is 1..5, split into
// {1, 2} and {3, 4, 5}, and frame 1 is 6..10. Each stream stores its frames back to back, and the
// frame limit of 2 is met exactly.
TEST(DatasetReadObservation, SplitsFramesIntoStreams) {
  const std::size_t dims[] = {2, 3};
  auto observation = dataset::read_observation(bytes_of(counting(10)), dims, 2);
  ASSERT_TRUE(observation.ok()) << observation.error().display();
  EXPECT_EQ(observation->frames, 2u);
  ASSERT_EQ(observation->streams.size(), 2u);
  EXPECT_EQ(observation->streams[0].dimensions, 2u);
  EXPECT_EQ(observation->streams[0].values, (std::vector<float>{1, 2, 6, 7}));
  EXPECT_EQ(observation->streams[1].dimensions, 3u);
  EXPECT_EQ(observation->streams[1].values, (std::vector<float>{3, 4, 5, 8, 9, 10}));

  // Empty bytes still give one stream per dimension, each with its dimension set and no values.
  auto empty = dataset::read_observation(Bytes{}, dims, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_EQ(empty->streams.size(), 2u);
  EXPECT_EQ(empty->streams[1].dimensions, 3u);
}

// Each frame here holds 2 + 3 = 5 values. Frame limits up to 2147483647 are accepted and
// 2147483648 is refused as beyond the format. A frame count above the limit is a budget error, as
// 20 values make 4 frames against a limit of 3.
TEST(DatasetReadObservation, LimitsAndShapeErrors) {
  const std::size_t two_three[] = {2, 3};
  const std::size_t with_zero[] = {2, 0};
  const std::size_t too_wide[] = {2147483648u};
  struct Case {
    const char* name;
    std::span<const std::size_t> dims;
    std::size_t values;
    std::size_t extra_bytes;
    std::uint64_t maximum_frames;
    IoError error;  // kind other with empty text: success
  };
  const IoError ok{};
  const IoError limit = IoError::invalid_data("invalid observation dimensions or frame limit");
  const IoError budget = IoError::invalid_data("rawfloat stream exceeds the sample budget");
  const IoError partial = IoError::invalid_data("rawfloat stream ends with a partial scalar");
  const IoError frames = IoError::invalid_data("rawfloat size does not match complete model frames");
  // A limit of 0 allows only an empty stream, since one frame of 5 values already exceeds it;
  // seven values leave two over a whole frame, while five values plus two zero bytes end in part
  // of a float.
  const Case cases[] = {
      {"exactly the frame limit", two_three, 15, 0, 3, ok},
      {"one frame over the limit", two_three, 20, 0, 3, budget},
      {"largest frame limit", two_three, 5, 0, 2147483647u, ok},
      {"frame limit beyond the format", two_three, 0, 0, 2147483648u, limit},
      {"no dimensions", {}, 0, 0, 1, limit},
      {"zero dimension", with_zero, 0, 0, 1, limit},
      {"dimension beyond the format", too_wide, 0, 0, 1, limit},
      {"not whole frames", two_three, 7, 0, 10, frames},
      {"partial value", two_three, 5, 2, 10, partial},
      {"empty with limit 0", two_three, 0, 0, 0, ok},
      {"one frame with limit 0", two_three, 5, 0, 0, budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = bytes_of(counting(c.values));
    // Zero bytes appended after the encoded floats; two of them cannot form a whole scalar.
    bytes.resize(bytes.size() + c.extra_bytes, 0);
    auto observation = dataset::read_observation(bytes, c.dims, c.maximum_frames);
    if (c.error.message.empty()) {
      ASSERT_TRUE(observation.ok()) << observation.error().display();
      // Each frame holds five values, so for example 15 values give 3 frames.
      EXPECT_EQ(observation->frames, c.values / 5);
    } else {
      ASSERT_FALSE(observation.ok());
      EXPECT_EQ(observation.error(), c.error);
    }
  }
}

// The memory source looks up the path as a map key and the disk source opens it; both decode with
// the same dimensions and a frame limit of 5.
TEST(DatasetFeatureSource, DiskAndMemoryAgree) {
  test_support::TempDir dir;
  const std::string path = dir.file("a.param");
  // The file on disk and the map entry hold the same encoded counting values, so any difference
  // would come from the source alone.
  ASSERT_TRUE(rawfloat::write(path, counting(10)).ok());
  const std::size_t dims[] = {2, 3};

  dataset::FeatureMap files;
  files[path] = bytes_of(counting(10));
  auto from_memory = dataset::FeatureSource::memory(files, 5).read(path, dims);
  auto from_disk = dataset::FeatureSource::disk(5).read(path, dims);
  ASSERT_TRUE(from_memory.ok());
  ASSERT_TRUE(from_disk.ok());
  EXPECT_EQ(*from_memory, *from_disk);

  // The lookup uses the exact path text: a trailing space misses the entry and gives a not-found
  // error.
  auto missing_entry = dataset::FeatureSource::memory(files, 5).read(path + " ", dims);
  ASSERT_FALSE(missing_entry.ok());
  EXPECT_EQ(missing_entry.error(), IoError::not_found("feature file is missing"));

  // The disk source passes the operating system's error text through, not the map source's
  // message.
  auto missing_file = dataset::FeatureSource::disk(5).read(dir.file("b.param"), dims);
  ASSERT_FALSE(missing_file.ok());
  EXPECT_EQ(missing_file.error().display(), "No such file or directory (os error 2)");
}

// A parse failure is recorded as a nonfatal test failure and an empty list is returned, so the
// calling test goes on and fails at its own checks.
std::vector<labels::State> states_of(std::string_view json) {
  auto states = labels::deserialize_states(json);
  EXPECT_TRUE(states.ok()) << (states.ok() ? "" : states.error().display());
  return states.ok() ? *states : std::vector<labels::State>{};
}

// Like states_of, for a whole document with a file list; a parse failure gives a default document.
labels::SegmentationDocument document_of(std::string_view json) {
  auto document = labels::SegmentationDocument::deserialize(json);
  EXPECT_TRUE(document.ok()) << (document.ok() ? "" : document.error().display());
  return document.ok() ? *document : labels::SegmentationDocument{};
}

// An expected outgoing jump: the offset to the target state and its probability.
struct Jump {
  std::int32_t delta;
  float probability;
};

// Two streams (dimensions 2 and 3) of three emission states, two duration states.
const hsmm::ModelParameters segment_model = model_with({2, 3}, 3, 2);

// Each case is a single state read against a model of two streams, three emission states each, and
// two duration states. Times are truncated to whole frames, 10.7 becoming 10, and -0.0 counts as
// nonnegative. Without jmp, the state gets one delta-1 jump of probability 1. With jmp, a listed
// delta-1 entry is dropped and a new one is appended last, holding one minus the others: 0.5 +
// 0.125 leaves 0.375, and 0.5 + 0.5 leaves exactly 0.
TEST(DatasetReadSegmentation, OneStateEach) {
  struct Case {
    const char* state;
    const char* error;           // nullptr: success
    // Boundary and jumps stay at their defaults in the error cases, where only the message is
    // compared.
    std::int32_t boundary = 0;
    std::vector<Jump> jumps = {};
  };
  // For this model dur must be 0 or 1 and each out entry 0 to 2. Offsets must be JSON integers
  // within i32, so 2.0, 2147483648 and "2" are refused while -2147483648 is accepted.
  const Case cases[] = {
      {R"({"time":10.7,"dur":1,"out":[2,0]})", nullptr, 10, {{1, 1.0f}}},
      {R"({"time":2147483647,"dur":0,"out":[0,0]})", nullptr, 2147483647, {{1, 1.0f}}},
      {R"({"time":-0.0,"dur":0,"out":[0,0]})", nullptr, 0, {{1, 1.0f}}},
      {R"({"time":-0.5,"dur":0,"out":[0,0]})", "state boundary must be finite, nonnegative and fit i32"},
      {R"({"time":3e9,"dur":0,"out":[0,0]})", "state boundary must be finite, nonnegative and fit i32"},
      {R"({"time":1,"out":[0,0]})", "duration state is missing or out of range"},
      {R"({"time":1,"dur":2,"out":[0,0]})", "duration state is missing or out of range"},
      {R"({"time":1,"dur":0})", "output stream count does not match the model"},
      {R"({"time":1,"dur":0,"out":[0]})", "output stream count does not match the model"},
      {R"({"time":1,"dur":0,"out":[0,3]})", "emission state is out of range"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2,"p":0.25},{"d":1,"p":0.9}]})", nullptr, 1,
       {{2, 0.25f}, {1, 0.75f}}},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":0,"p":0.5},{"d":-3,"p":0.125}]})", nullptr, 1,
       {{0, 0.5f}, {-3, 0.125f}, {1, 0.375f}}},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2,"p":0.5},{"d":3,"p":0.5}]})", nullptr, 1,
       {{2, 0.5f}, {3, 0.5f}, {1, 0.0f}}},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":-2147483648,"p":0}]})", nullptr, 1,
       {{-2147483647 - 1, 0.0f}, {1, 1.0f}}},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2,"p":0.6},{"d":3,"p":0.6}]})",
       "extra jump probabilities exceed one"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2.0,"p":0.5}]})", "jump offset must fit i32"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2147483648,"p":0.5}]})", "jump offset must fit i32"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":"2","p":0.5}]})", "jump offset must fit i32"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"p":0.5}]})", "jump offset must fit i32"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[5]})", "jump offset must fit i32"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2,"p":1.5}]})", "jump probability must be between zero and one"},
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":2,"p":-0.1}]})", "jump probability must be between zero and one"},
      // The delta-1 entry is dropped, but only after its own checks.
      {R"({"time":1,"dur":0,"out":[0,0],"jmp":[{"d":1}]})", "jump probability must be between zero and one"},
  };
  // The shape is computed once, and every case is read through both overloads, which must agree in
  // value or error.
  const auto segment_shape = *dataset::model_shape(segment_model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Brackets around the case text make a one-state array.
    const auto states = states_of(std::string("[") + c.state + "]");
    auto segmentation = dataset::read_segmentation(states, segment_model);
    EXPECT_TRUE(same_result(segmentation, dataset::read_segmentation(states, segment_shape)));
    if (c.error != nullptr) {
      ASSERT_FALSE(segmentation.ok());
      EXPECT_EQ(segmentation.error(), IoError::invalid_data(c.error));
      continue;
    }
    ASSERT_TRUE(segmentation.ok()) << segmentation.error().display();
    EXPECT_EQ(segmentation->boundaries, std::vector<std::int32_t>{c.boundary});
    ASSERT_EQ(segmentation->outgoing.size(), 1u);
    const auto& jumps = segmentation->outgoing[0];
    ASSERT_EQ(jumps.size(), c.jumps.size());
    for (std::size_t j = 0; j < jumps.size(); ++j) {
      EXPECT_EQ(jumps[j].delta, c.jumps[j].delta);
      // Probabilities are compared by their bits, so a computed remainder must equal the expected
      // float exactly and a negative zero would not pass as zero.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(jumps[j].probability), std::bit_cast<std::uint32_t>(c.jumps[j].probability));
    }
  }
}

// Each state's out lists one emission state per stream; the segmentation stores them per stream,
// so [2,1] and [0,2] become {2, 0} for stream 0 and {1, 2} for stream 1. The time 2.5 becomes
// boundary 2.
TEST(DatasetReadSegmentation, FillsEveryFieldAndRefusesNonFiniteTimes) {
  auto states = states_of(R"([{"time":4,"dur":1,"out":[2,1]},{"time":2.5,"dur":0,"out":[0,2],"ext":["a",0]}])");
  auto segmentation = dataset::read_segmentation(states, segment_model);
  ASSERT_TRUE(segmentation.ok());
  // Boundaries need not increase here.
  EXPECT_EQ(segmentation->boundaries, (std::vector<std::int32_t>{4, 2}));
  EXPECT_EQ(segmentation->duration_states, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(segmentation->output_states, (std::vector<std::vector<std::int32_t>>{{2, 0}, {1, 2}}));

  for (const double time : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // Infinity and NaN cannot be written in JSON, so they are set on the parsed state directly.
    states[1].time = time;
    auto refused = dataset::read_segmentation(states, segment_model);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "state boundary must be finite, nonnegative and fit i32");
  }
  // The model's own errors come before any state is looked at.
  auto no_model = dataset::read_segmentation(states, hsmm::ModelParameters{});
  // states[1] still holds the NaN time from the loop above, so this also shows the model error is
  // reported ahead of a bad state.
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().message, "model requires observation streams");
}

// Three files of frames whose values count up, and a document naming them.
struct LoadFixture {
  // Streams of dimensions 1 and 2 make three values per frame; two emission and two duration
  // states cover every dur and out value in the document.
  hsmm::ModelParameters model = model_with({1, 2}, 2, 2);
  dataset::FeatureMap files;
  // The third entry names file a again, with a state that has no ext, so isolated loading of the
  // full list fails on it.
  labels::SegmentationDocument document = document_of(
      R"({"file_list":[)"
      R"({"filename":"a","states":[{"time":2,"dur":0,"out":[0,0],"ext":["x",0]},{"time":4,"dur":1,"out":[1,1],"ext":["x",1]}]},)"
      R"({"filename":"b","states":[{"time":3,"dur":0,"out":[0,1],"ext":["x",0]},{"time":5,"dur":1,"out":[1,0],"ext":["y",0]}]},)"
      R"({"filename":"a","states":[{"time":4,"dur":1,"out":[1,1]}]}]})");

  LoadFixture() {
    files["a"] = bytes_of(counting(12));  // 4 frames of 3 values
    files["b"] = bytes_of(counting(15));  // 5 frames
  }
};

// load_resolved pairs each listed file with its map entry in list order; a repeated name is read
// again, so observation 2 equals observation 0.
TEST(DatasetLoad, FromMemoryPairsFilesInOrder) {
  LoadFixture f;
  auto dataset = dataset::load_resolved(f.document.file_list, f.model, f.files, 5);
  ASSERT_TRUE(dataset.ok()) << dataset.error().display();
  ASSERT_EQ(dataset->observations.size(), 3u);
  ASSERT_EQ(dataset->segmentations.size(), 3u);
  EXPECT_EQ(dataset->observations[0].frames, 4u);
  EXPECT_EQ(dataset->observations[1].frames, 5u);
  // File b's first frame is 1, 2, 3; stream 0 takes 1 and stream 1 starts at 2.
  EXPECT_EQ(dataset->observations[1].streams[1].values[0], 2.0f);
  EXPECT_EQ(dataset->observations[2], dataset->observations[0]);
  EXPECT_EQ(dataset->segmentations[1].boundaries, (std::vector<std::int32_t>{3, 5}));

  // The training form keeps each file apart with the same contents.
  auto training = dataset::load_training_resolved(f.document.file_list, f.model, false, f.files, 5);
  ASSERT_TRUE(training.ok());
  ASSERT_EQ(training->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*training)[i].observations, std::vector<hsmm::ObservationData>{dataset->observations[i]});
    EXPECT_EQ((*training)[i].segmentations, std::vector<hsmm::SegmentationData>{dataset->segmentations[i]});
  }
}

// With isolation, each file becomes one dataset holding its phone groups. File a has only phone x
// with indices 0 and 1, so it forms one group of 4 frames. File b switches from x to y after time
// 3, giving groups of frames 0..3 and 3..5.
TEST(DatasetLoad, IsolatedTrainingHasOneSamplePerGroup) {
  LoadFixture f;
  f.document.file_list.pop_back();  // its states carry no phones
  auto training = dataset::load_training_resolved(f.document.file_list, f.model, true, f.files, 5);
  ASSERT_TRUE(training.ok()) << training.error().display();
  ASSERT_EQ(training->size(), 2u);
  const auto& a = (*training)[0];
  ASSERT_EQ(a.observations.size(), 1u);
  EXPECT_EQ(a.observations[0].frames, 4u);
  const auto& b = (*training)[1];
  ASSERT_EQ(b.observations.size(), 2u);
  EXPECT_EQ(b.observations[0].frames, 3u);
  EXPECT_EQ(b.observations[1].frames, 2u);
  // Frame t of b holds 3t+1 to 3t+3, and stream 0 takes the first of these, so frames 3 and 4 give
  // 10 and 13.
  EXPECT_EQ(b.observations[1].streams[0].values, (std::vector<float>{10, 13}));
  // The y state ends at time 5, two frames after its group starts at frame 3, so its boundary
  // within the group is 2.
  EXPECT_EQ(b.segmentations[1].boundaries, std::vector<std::int32_t>{2});

}

// Each failure must end both load_resolved and load_training_resolved with the same error. With a
// limit of 4, file a's 4 frames pass but file b's 5 do not. Fourteen values leave b short of a
// fifth whole frame. The last case clears every file, yet the model error is the one reported.
TEST(DatasetLoad, ErrorsEndTheLoad) {
  LoadFixture f;
  struct Case {
    const char* name;
    std::function<void(LoadFixture&)> change;
    std::uint64_t maximum_frames;
    IoError error;
  };
  const Case cases[] = {
      {"missing map entry", [](LoadFixture& f) { f.files.erase("b"); }, 5,
       IoError::not_found("feature file is missing")},
      {"frame limit beyond the format", [](LoadFixture&) {}, 2147483648u,
       IoError::invalid_data("invalid observation dimensions or frame limit")},
      {"more frames than the limit", [](LoadFixture&) {}, 4,
       IoError::invalid_data("rawfloat stream exceeds the sample budget")},
      {"not whole frames", [](LoadFixture& f) { f.files["b"] = bytes_of(counting(14)); }, 5,
       IoError::invalid_data("rawfloat size does not match complete model frames")},
      {"state the model lacks", [](LoadFixture& f) { f.document.file_list[1].states[0].dur = 2; }, 5,
       IoError::invalid_data("duration state is missing or out of range")},
      {"model checked before files", [](LoadFixture& f) { f.model.streams[1].emissions.clear(); f.files.clear(); },
       5, IoError::invalid_data("stream requires emission states")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one change from reaching the next, and f stays unchanged for
    // the checks after the loop.
    LoadFixture g;
    c.change(g);
    auto dataset = dataset::load_resolved(g.document.file_list, g.model, g.files, c.maximum_frames);
    ASSERT_FALSE(dataset.ok());
    EXPECT_EQ(dataset.error(), c.error);
    auto training = dataset::load_training_resolved(g.document.file_list, g.model, false, g.files, c.maximum_frames);
    ASSERT_FALSE(training.ok());
    EXPECT_EQ(training.error(), c.error);
  }

  // No files: an empty dataset once the model is usable.
  auto empty = dataset::load_resolved({}, f.model, f.files, 2147483648u);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->observations.empty());
  // An empty list still has its model checked.
  auto bad_model = dataset::load_resolved({}, hsmm::ModelParameters{}, f.files, 5);
  ASSERT_FALSE(bad_model.ok());
  EXPECT_EQ(bad_model.error().message, "model requires observation streams");
}

// Each listed file is written to the temp directory, and the map gets the same bytes under the new
// path, so disk and memory loads read identical data by the same names; file a, listed twice, is
// written twice.
TEST(DatasetLoad, FromDiskByPathAsWritten) {
  test_support::TempDir dir;
  LoadFixture f;
  for (auto& file : f.document.file_list) {
    const std::string path = dir.file(file.filename + ".param");
    test_support::write_bytes(path, f.files[file.filename]);
    f.files[path] = f.files[file.filename];
    file.filename = path;
  }
  auto from_disk = dataset::load(f.document.file_list, f.model, 5);
  auto from_memory = dataset::load_resolved(f.document.file_list, f.model, f.files, 5);
  ASSERT_TRUE(from_disk.ok()) << from_disk.error().display();
  ASSERT_TRUE(from_memory.ok());
  EXPECT_EQ(*from_disk, *from_memory);
  // load_training_files takes the frame limit before the isolation flag, unlike
  // load_training_resolved.
  auto isolated = dataset::load_training_files(f.document.file_list, f.model, 5, true);
  ASSERT_FALSE(isolated.ok());  // the third file's state has no phone
  EXPECT_EQ(isolated.error().message, "isolation requires a phoneme in ext[0]");

  // Pointing file b at a path never written makes the disk load fail with the operating system's
  // error text.
  f.document.file_list[1].filename = dir.file("absent.param");
  auto missing = dataset::load(f.document.file_list, f.model, 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// An observation of one one-dimensional stream whose frame t holds t.
hsmm::ObservationData frames_counting(std::size_t frames) {
  // Unlike counting, values start at 0, so each value equals its frame index and a group's values
  // show which frames it covers.
  auto observation = *hsmm::ObservationData::create(frames, std::vector<std::size_t>{1});
  for (std::size_t t = 0; t < frames; ++t) observation.streams[0].values[t] = static_cast<float>(t);
  return observation;
}

// States of phones given as (name, index, end time), all on duration and
// emission state 0.
std::string phone_states(std::initializer_list<std::tuple<const char*, int, double>> states) {
  // std::to_string writes the time with six decimals, such as 10.000000, which is still a JSON
  // number; a comma goes before every state but the first.
  std::string json = "[";
  for (const auto& [name, index, time] : states) {
    if (json.size() > 1) json += ",";
    json += R"({"time":)" + std::to_string(time) + R"(,"dur":0,"out":[0],"ext":[")" + name + R"(",)" +
            std::to_string(index) + "]}";
  }
  return json + "]";
}

// Expected group: index of its first state in the utterance, first frame, frame count, and its
// states' times relative to that first frame.
struct GroupShape {
  std::size_t first_state;
  std::size_t first_frame;
  std::size_t frames;
  std::vector<double> times;
};

// Each group's values must equal the utterance's slice for the stated frames, and its state times
// must match; the slice indexes the utterance directly, so expected shapes must lie within it.
void expect_groups(const std::vector<dataset::IsolatedGroup>& groups, const std::vector<GroupShape>& shapes,
                   const hsmm::ObservationData& utterance) {
  ASSERT_EQ(groups.size(), shapes.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(groups[g].first_state, shapes[g].first_state);
    EXPECT_EQ(groups[g].first_frame, shapes[g].first_frame);
    EXPECT_EQ(groups[g].observation.frames, shapes[g].frames);
    const auto& values = utterance.streams[0].values;
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(shapes[g].first_frame);
    EXPECT_EQ(groups[g].observation.streams[0].values,
              std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(shapes[g].frames)));
    std::vector<double> times;
    for (const auto& state : groups[g].states) times.push_back(state.time);
    EXPECT_EQ(times, shapes[g].times);
  }
}

// One stream of dimension 1 with a single emission and duration state, matching the dur 0 and out
// [0] that phone_states writes.
const hsmm::ModelParameters one_stream = model_with({1});

// A group is a run of states of one phone whose ext indices keep increasing. A change of phone or
// an index that does not increase starts a new group, while a skipped index does not. A group's
// frames run from the previous group's end, or frame 0, to its last state's time, truncated and
// capped at the utterance's frames. Its state times are shifted by its first frame: 45 and 60
// after a start of 30 become 15 and 30. Frames after the last boundary belong to no group.
TEST(DatasetIsolatedGroups, CutsRunsOfOnePhone) {
  struct Case {
    const char* name;
    std::string states;
    std::size_t frames;
    std::vector<GroupShape> groups;
  };
  const Case cases[] = {
      {"two phones", phone_states({{"a", 0, 10}, {"a", 1, 20}, {"a", 2, 30}, {"b", 0, 45}, {"b", 1, 60}}), 60,
       {{0, 0, 30, {10, 20, 30}}, {3, 30, 30, {15, 30}}}},
      {"phone repeated", phone_states({{"a", 0, 3}, {"a", 1, 6}, {"b", 0, 9}, {"b", 1, 12}, {"a", 0, 15}}), 21,
       {{0, 0, 6, {3, 6}}, {2, 6, 6, {3, 6}}, {4, 12, 3, {3}}}},
      {"three groups", phone_states({{"a", 0, 3}, {"a", 1, 6}, {"a", 2, 9}, {"b", 0, 12}, {"b", 1, 15},
                                     {"a", 0, 18}, {"a", 1, 21}}),
       21, {{0, 0, 9, {3, 6, 9}}, {3, 9, 6, {3, 6}}, {5, 15, 6, {3, 6}}}},
      {"index not increasing", phone_states({{"a", 0, 2}, {"a", 1, 4}, {"a", 0, 6}, {"a", 1, 8}}), 8,
       {{0, 0, 4, {2, 4}}, {2, 4, 4, {2, 4}}}},
      {"index skipping one", phone_states({{"a", 0, 2}, {"a", 2, 4}}), 4, {{0, 0, 4, {2, 4}}}},
      {"equal index", phone_states({{"a", 1, 2}, {"a", 1, 4}}), 4, {{0, 0, 2, {2}}, {1, 2, 2, {2}}}},
      {"last boundary beyond the frames", phone_states({{"a", 0, 3.9}, {"b", 0, 12}}), 8,
       {{0, 0, 3, {3}}, {1, 3, 5, {9}}}},
      {"frames after the last boundary", phone_states({{"a", 0, 2}, {"b", 0, 5}}), 9,
       {{0, 0, 2, {2}}, {1, 2, 3, {3}}}},
  };
  // Each case is cut against the model and against its shape, and both must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto utterance = frames_counting(c.frames);
    auto groups = dataset::isolated_groups(one_stream, utterance, states_of(c.states));
    ASSERT_TRUE(groups.ok()) << groups.error().display();
    expect_groups(*groups, c.groups, utterance);
    EXPECT_TRUE(same_result(groups, dataset::isolated_groups(*dataset::model_shape(one_stream), utterance,
                                                             states_of(c.states))));
  }
}

// A group keeps every key of its states, and each jmp list keeps only any delta-1 entry plus
// entries whose target lies inside the group.
TEST(DatasetIsolatedGroups, KeepsOtherKeysAndOnlyJumpsInsideTheGroup) {
  const auto states = states_of(
      R"([{"time":1,"dur":0,"out":[0],"ext":["a",0],"note":"x","jmp":[{"d":2,"p":0.1},{"d":3,"p":0.1},{"d":1,"p":0.8}]},)"
      R"({"time":2,"dur":0,"out":[0],"ext":["a",1],"jmp":[{"d":-1,"p":0.1},{"d":2,"p":0.1}]},)"
      R"({"time":3,"dur":0,"out":[0],"ext":["a",2],"jmp":[{"d":1,"p":0.1},{"d":-2,"p":0.1},{"d":-3,"p":0.1}]},)"
      R"({"time":4,"dur":0,"out":[0],"ext":["b",0],"jmp":[{"d":-1,"p":0.1}]}])");
  auto groups = dataset::isolated_groups(one_stream, frames_counting(4), states);
  ASSERT_TRUE(groups.ok()) << groups.error().display();
  ASSERT_EQ(groups->size(), 2u);
  const auto& a = (*groups)[0].states;
  // From state 0, delta 2 reaches state 2 inside group a, while delta 3 would reach the b state
  // and is removed.
  EXPECT_EQ(json::to_text(json::Value(*a[0].jmp)), R"([{"d":2,"p":0.1},{"d":1,"p":0.8}])");
  EXPECT_EQ(json::to_text(json::Value(*a[1].jmp)), R"([{"d":-1,"p":0.1}])");
  // State 2's delta-1 entry stays though it leads past the group, while -3 would land before the
  // first state and is removed.
  EXPECT_EQ(json::to_text(json::Value(*a[2].jmp)), R"([{"d":1,"p":0.1},{"d":-2,"p":0.1}])");
  // The b state's only jump leads back into group a, leaving an empty jmp list rather than none.
  EXPECT_EQ((*groups)[1].states[0].jmp, std::vector<json::Value>{});
  EXPECT_EQ(a[0].ext, states[0].ext);
  EXPECT_EQ(a[0].extra, states[0].extra);
  EXPECT_EQ(a[0].dur, states[0].dur);
  EXPECT_EQ(a[0].out, states[0].out);
}

// Frames and states must both be present, checked before any state's contents. The phone must be a
// string in ext[0] and the index a nonnegative integer in ext[1], so 1.0 is refused. A group whose
// end frame is not after its start is refused: 3.5 truncates to frame 3, where group a already
// ended.
TEST(DatasetIsolatedGroups, Errors) {
  struct Case {
    const char* name;
    std::string states;
    std::size_t frames;
    const char* error;
  };
  const Case cases[] = {
      {"no frames", R"([{"time":-1}])", 0, "isolation requires frames and states"},
      {"no states", "[]", 4, "isolation requires frames and states"},
      {"state the model lacks", R"([{"time":1,"dur":1,"out":[0],"ext":["a",0]}])", 4,
       "duration state is missing or out of range"},
      {"empty ext", R"([{"time":1,"dur":0,"out":[0]}])", 4, "isolation requires a phoneme in ext[0]"},
      {"phone not a text", R"([{"time":1,"dur":0,"out":[0],"ext":[3,0]}])", 4, "isolation requires a phoneme in ext[0]"},
      {"no index", R"([{"time":1,"dur":0,"out":[0],"ext":["a"]}])", 4, "isolation requires a state index in ext[1]"},
      {"index written with a fraction", R"([{"time":1,"dur":0,"out":[0],"ext":["a",1.0]}])", 4,
       "isolation requires a state index in ext[1]"},
      {"negative index", R"([{"time":1,"dur":0,"out":[0],"ext":["a",-1]}])", 4,
       "isolation requires a state index in ext[1]"},
      // The state that would start the next group is examined too.
      {"bad ext on a later state", R"([{"time":1,"dur":0,"out":[0],"ext":["a",0]},{"time":2,"dur":0,"out":[0],"ext":["b",1.5]}])",
       4, "isolation requires a state index in ext[1]"},
      {"group not after the previous", phone_states({{"a", 0, 3}, {"b", 0, 3.5}}), 4,
       "isolated phoneme requires a positive frame interval"},
      {"group ending at frame 0", phone_states({{"a", 0, 0}}), 4, "isolated phoneme requires a positive frame interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = dataset::isolated_groups(one_stream, frames_counting(c.frames), states_of(c.states));
    ASSERT_FALSE(groups.ok());
    EXPECT_EQ(groups.error(), IoError::invalid_data(c.error));
    EXPECT_TRUE(same_result(groups, dataset::isolated_groups(*dataset::model_shape(one_stream),
                                                             frames_counting(c.frames), states_of(c.states))));
  }

  // Four frames but three stored values, so the observation's storage check fails before any
  // cutting.
  auto broken = frames_counting(4);
  broken.streams[0].values.pop_back();
  auto groups = dataset::isolated_groups(one_stream, broken, states_of(phone_states({{"a", 0, 4}})));
  ASSERT_FALSE(groups.ok());
  EXPECT_EQ(groups.error(), IoError::invalid_data("observation storage does not match dimensions"));
}

// With an empty model, each of these utterance faults is reported instead of the model's own
// error, which appears only once the utterance and states are usable.
TEST(DatasetIsolatedGroups, TheUtterancesChecksComeBeforeTheModels) {
  const auto states = states_of(phone_states({{"a", 0, 4}}));
  struct Case {
    const char* name;
    hsmm::ObservationData observation;
    std::vector<labels::State> states;
    const char* error;
  };
  auto broken = frames_counting(4);
  broken.streams[0].values.pop_back();
  const Case cases[] = {
      {"broken observation", broken, states, "observation storage does not match dimensions"},
      {"no frames", frames_counting(0), states, "isolation requires frames and states"},
      {"no states", frames_counting(4), {}, "isolation requires frames and states"},
      {"then the model", frames_counting(4), states, "model requires observation streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = dataset::isolated_groups(hsmm::ModelParameters{}, c.observation, c.states);
    ASSERT_FALSE(groups.ok());
    EXPECT_EQ(groups.error(), IoError::invalid_data(c.error));
  }
}

// Every observation and segmentation of `data` dumped in order, so that equal
// dumps mean equal bits.
std::vector<std::uint8_t> dump(const hsmm::AlignedDataset& data) {
  hsmm::serial::Buffer buffer;
  for (const auto& observation : data.observations) EXPECT_TRUE(hsmm::serial::write_to(observation, buffer).ok());
  for (const auto& segmentation : data.segmentations) EXPECT_TRUE(hsmm::serial::write_to(segmentation, buffer).ok());
  return buffer;
}

// Isolated loading must equal, byte for byte, reading the file, cutting its groups and reading
// each group's states on its own. In the first case group a covers frames 0 to 7 and group b
// frames 7 to 12, its last time 40 lying past the frames. State 0 keeps delta 2 and loses delta 3.
TEST(DatasetLoad, IsolatedTrainingIsTheGroupsReadOneByOne) {
  // A group state's segmentation keeps the skips that stay in the group; the
  // weight of those dropped goes to the delta-1 step.
  const std::string jumps =
      R"([{"time":2,"dur":0,"out":[0],"ext":["a",0],"jmp":[{"d":2,"p":0.1},{"d":3,"p":0.3},{"d":1,"p":0.7}]},)"
      R"({"time":4.5,"dur":1,"out":[0],"ext":["a",1],"jmp":[{"d":-1,"p":0.2},{"d":2,"p":0.15}]},)"
      R"({"time":7,"dur":0,"out":[0],"ext":["a",2],"jmp":[{"d":-2,"p":0.3},{"d":-3,"p":0.6},{"d":1,"p":0.1}]},)"
      R"({"time":9,"dur":1,"out":[0],"ext":["b",0],"jmp":[{"d":-1,"p":0.75},{"d":0,"p":0.25}]},)"
      R"({"time":40,"dur":0,"out":[0],"ext":["b",1]}])";
  struct Case {
    const char* name;
    std::string states;
    std::size_t frames;
    const char* error;  // nullptr: loads
  };
  // In the second case group a ends at frame 4 and group b covers frames 4 to 6, so b's first time
  // 2 lies before its group. The third case adds a c state at time 6, a group of zero frames.
  const Case cases[] = {
      {"jumps in and out of groups, a boundary beyond the frames", jumps, 12, nullptr},
      // Boundaries need not increase: a state of the second group ends
      // before that group starts, which only its group's reading refuses.
      {"a time before its group", phone_states({{"a", 0, 4}, {"b", 0, 2}, {"b", 1, 6}}), 6,
       "state boundary must be finite, nonnegative and fit i32"},
      // Cutting finishes before any group is read.
      {"and a later group that cannot be cut", phone_states({{"a", 0, 4}, {"b", 0, 2}, {"b", 1, 6}, {"c", 0, 6}}), 8,
       "isolated phoneme requires a positive frame interval"},
      {"and a later state without a phone",
       R"([{"time":4,"dur":0,"out":[0],"ext":["a",0]},{"time":2,"dur":0,"out":[0],"ext":["b",0]},)"
       R"({"time":6,"dur":0,"out":[0],"ext":["b",1]},{"time":8,"dur":0,"out":[0]}])",
       8, "isolation requires a phoneme in ext[0]"},
  };
  // Two duration states; one stream of one dimension.
  const hsmm::ModelParameters model = model_with({1}, 1, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    labels::SegmentedFile file;
    file.filename = "f";
    file.states = states_of(c.states);
    dataset::FeatureMap features;
    features["f"] = bytes_of(counting(c.frames));
    // A one-file list, with isolation on and a frame limit of 100.
    auto loaded = dataset::load_training_resolved(std::span(&file, 1), model, true, features, 100);
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), IoError::invalid_data(c.error));
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_EQ(loaded->size(), 1u);

    // The same, piece by piece: the file's groups, each group's states read
    // against the model.
    auto observation = dataset::FeatureSource::memory(features, 100).read("f", *dataset::dimensions(model));
    ASSERT_TRUE(observation.ok());
    auto groups = dataset::isolated_groups(model, *observation, file.states);
    ASSERT_TRUE(groups.ok());
    hsmm::AlignedDataset pieces;
    for (const auto& group : *groups) {
      auto segmentation = dataset::read_segmentation(group.states, model);
      ASSERT_TRUE(segmentation.ok());
      pieces.observations.push_back(group.observation);
      pieces.segmentations.push_back(*segmentation);
    }
    // Comparing dumps compares every field, floats included, by their serialized bytes.
    EXPECT_EQ(dump((*loaded)[0]), dump(pieces));
  }

  // Piece by piece, the time before its group is refused the same way.
  const auto states = states_of(cases[1].states);
  // Cutting the second case's states succeeds with 6 frames; only reading group b's states fails.
  auto groups = dataset::isolated_groups(model, frames_counting(6), states);
  ASSERT_TRUE(groups.ok());
  auto refused = dataset::read_segmentation((*groups)[1].states, model);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IoError::invalid_data(cases[1].error));
}

}  // namespace
}  // namespace talvo::toolkit
