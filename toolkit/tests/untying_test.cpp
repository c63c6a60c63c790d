/*
 * Tests untying, which gives every state occurrence in a segmentation document its own copy of the
 * duration and emission parameters it names, and the summary that lists those copies. `untie`
 * leaves its input unchanged and returns a new model, a renumbered document and one assignment per
 * occurrence in document order, or fails with the first fault. `write_summary` appends a line per
 * assignment, built from the assignment and the `ext` entries of the state it points to, or writes
 * nothing on any error. Helper builders make models whose parameters can be told apart, so the
 * checks can see which original each copy came from.
 */
#include "toolkit/src/untying.h"

#include <cstdint>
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

using labels::SegmentationDocument;
using labels::State;
using untying::Assignment;

// A model of `streams` streams (weights 0.5, 1.5, ...), each of `emissions`
// one-component mixtures over 2 dimensions whose first mean tells them
// apart (stream s, emission e: 10 s + e), and `durations` duration states
// whose means are their indices.
hsmm::ModelParameters model_with(std::size_t streams, std::size_t emissions, std::size_t durations) {
  // Stream s has weight 0.5 + s, and emission e of stream s has first mean 10s + e; for example,
  // stream 1, emission 2 has first mean 12, so copies can be traced to their source.
  hsmm::ModelParameters model;
  for (std::size_t s = 0; s < streams; ++s) {
    hsmm::StreamParameters stream;
    stream.weight = 0.5f + static_cast<float>(s);
    for (std::size_t e = 0; e < emissions; ++e) {
      // One component over two dimensions, so the first mean alone identifies the mixture.
      hsmm::GaussianMixtureParameters mixture = *hsmm::GaussianMixtureParameters::create(1, 2);
      mixture.means[0] = static_cast<float>(10 * s + e);
      stream.emissions.push_back(mixture);
    }
    model.streams.push_back(stream);
  }
  for (std::size_t d = 0; d < durations; ++d) {
    hsmm::DurationParameters duration;
    duration.mean = static_cast<float>(d);
    // Each duration state has a distinct mean and minimum, so equality checks detect swapped
    // copies.
    duration.minimum = static_cast<std::int32_t>(d) + 1;
    model.durations.push_back(duration);
  }
  return model;
}

// Builds a state with a duration index, one emission index per stream in `out`, and optional `ext`
// values read by the summary.
State state(double time, std::uint64_t dur, std::vector<std::uint64_t> out, std::vector<json::Value> ext = {}) {
  State made;
  made.time = time;
  made.dur = dur;
  made.out = std::move(out);
  made.ext = std::move(ext);
  return made;
}

// The summary reads ext[0] as the phone text and ext[1] as its index, so this pair supplies both.
std::vector<json::Value> phone(const char* name, json::Value index) {
  return {json::Value(name), std::move(index)};
}

SegmentationDocument document_of(std::vector<std::vector<State>> files) {
  SegmentationDocument document;
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Files are named file0, file1, ... in order and have no extra keys.
    document.file_list.push_back({"file" + std::to_string(f), std::move(files[f]), {}});
  }
  return document;
}

TEST(Untie, EveryOccurrenceGetsItsOwnCopies) {
  const hsmm::ModelParameters model = model_with(1, 1, 1);
  SegmentationDocument document = document_of({{state(2, 0, {0}), state(4, 0, {0}), state(6, 0, {0})},
                                               {state(1, 0, {0}), state(3, 0, {0})}});
  document.extra["note"] = json::Value("kept");
  document.file_list[1].extra["speaker"] = json::Value(std::uint64_t{7});
  document.file_list[0].states[1].jmp = std::vector<json::Value>{json::Value(json::Object{{"d", json::Value(std::uint64_t{2})}})};
  document.file_list[0].states[2].extra["x"] = json::Value(true);
  const SegmentationDocument given = document;

  auto untied = untying::untie(model, document);
  ASSERT_TRUE(untied) << untied.error().display();
  // Untying works on its own copies; the given document stays equal to the original.
  EXPECT_EQ(document, given);

  // Five occurrences across two files yield five copies of the single duration and the single
  // emission.
  ASSERT_EQ(untied->model.durations.size(), 5u);
  ASSERT_EQ(untied->model.streams.size(), 1u);
  EXPECT_EQ(untied->model.streams[0].weight, 0.5f);
  ASSERT_EQ(untied->model.streams[0].emissions.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(untied->model.durations[i], model.durations[0]);
    EXPECT_EQ(untied->model.streams[0].emissions[i], model.streams[0].emissions[0]);
  }
  EXPECT_EQ(untied->assignments,
            (std::vector<Assignment>{{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 1, 0}, {4, 1, 1}}));

  // Only `dur` and `out` change: every other key of states, files and the
  // document stays.
  SegmentationDocument expected = given;
  // Copies are numbered across files in document order, so both dur and each out entry of an
  // occurrence become its copy index.
  std::uint64_t k = 0;
  for (labels::SegmentedFile& file : expected.file_list) {
    for (State& s : file.states) {
      s.dur = k;
      s.out = std::vector<std::uint64_t>{k};
      ++k;
    }
  }
  EXPECT_EQ(untied->segmentation, expected);
}

TEST(Untie, CopiesFollowEachStreamsOwnIndexAndLeaveUnusedStatesOut) {
  // Two streams, three emissions each and three duration states; the occurrences use durations 2,
  // 0, 2, stream-0 emissions 1, 2, 1 and stream-1 emissions 0, 2, 0.
  const hsmm::ModelParameters model = model_with(2, 3, 3);
  const SegmentationDocument document = document_of({{state(1, 2, {1, 0}), state(2, 0, {2, 2})}, {state(5, 2, {1, 0})}});

  auto untied = untying::untie(model, document);
  ASSERT_TRUE(untied) << untied.error().display();
  const hsmm::ModelParameters& m = untied->model;
  // Duration state 1 is never used and gets no copy; the same holds for emission 0 of stream 0 and
  // emission 1 of stream 1.
  EXPECT_EQ(m.durations, (std::vector<hsmm::DurationParameters>{model.durations[2], model.durations[0], model.durations[2]}));
  ASSERT_EQ(m.streams.size(), 2u);
  EXPECT_EQ(m.streams[1].weight, 1.5f);
  const auto& first = model.streams[0].emissions;
  const auto& second = model.streams[1].emissions;
  EXPECT_EQ(m.streams[0].emissions, (std::vector<hsmm::GaussianMixtureParameters>{first[1], first[2], first[1]}));
  EXPECT_EQ(m.streams[1].emissions, (std::vector<hsmm::GaussianMixtureParameters>{second[0], second[2], second[0]}));
  // File 1's only state is occurrence 2, so both of its stream indices become 2.
  EXPECT_EQ(untied->segmentation.file_list[1].states[0].out, (std::vector<std::uint64_t>{2, 2}));

  // The copies are independent values: occurrence 0 and 2 shared a mixture.
  hsmm::ModelParameters changed = m;
  // Changing copy 0 leaves copy 2 at its source, so occurrences that shared a mixture no longer
  // share storage.
  changed.streams[0].emissions[0].means[1] = 9.0f;
  EXPECT_EQ(changed.streams[0].emissions[2], first[1]);
}

TEST(Untie, EmptyDocumentKeepsStreamsWithoutStates) {
  const hsmm::ModelParameters model = model_with(2, 2, 2);
  SegmentationDocument document = document_of({{}, {}});
  auto untied = untying::untie(model, document);
  ASSERT_TRUE(untied) << untied.error().display();
  // Streams survive with their weights even when no occurrence gives them emissions.
  ASSERT_EQ(untied->model.streams.size(), 2u);
  EXPECT_TRUE(untied->model.streams[0].emissions.empty());
  EXPECT_EQ(untied->model.streams[1].weight, 1.5f);
  EXPECT_TRUE(untied->model.durations.empty());
  EXPECT_TRUE(untied->assignments.empty());
  EXPECT_EQ(untied->segmentation, document);

  std::string sink = "before";
  ASSERT_TRUE(untied->write_summary(sink));
  // write_summary appends; with no assignments, the existing text is left as it was.
  EXPECT_EQ(sink, "before");
}

TEST(Untie, FailuresNameTheFirstFaultAndReturnNothing) {
  struct Case {
    const char* name;
    hsmm::ModelParameters model;
    SegmentationDocument document;
    const char* message;
  };
  const hsmm::ModelParameters three_streams = model_with(3, 2, 2);
  hsmm::ModelParameters bad_mixture = model_with(1, 2, 1);
  // Mixture faults are reported before anything in the document is examined.
  bad_mixture.streams[0].emissions[1].variances.pop_back();
  hsmm::ModelParameters no_dimensions = model_with(1, 1, 1);
  no_dimensions.streams[0].emissions[0].dimensions = 0;
  State without_dur = state(1, 0, {0, 0, 0});
  without_dur.dur.reset();
  State without_out = state(1, 0, {0, 0, 0});
  without_out.out.reset();
  // Duration 1 and emission 1 in each of three streams are valid in a model with two of each.
  const State good = state(1, 1, {1, 1, 1});

  const std::vector<Case> cases = {
      {"mixture lengths", bad_mixture, document_of({}), "parameter lengths do not match dimensions"},
      {"mixture dimension", no_dimensions, document_of({}), "mixture count and dimensions must be positive"},
      {"out shorter than the streams", three_streams, document_of({{good, state(2, 0, {0, 0})}}),
       "output stream count does not match the model"},
      {"out longer than the streams", three_streams, document_of({{state(2, 0, {0, 0, 0, 0})}}),
       "output stream count does not match the model"},
      {"missing out", three_streams, document_of({{without_out}}), "output stream count does not match the model"},
      {"missing dur among good states", three_streams, document_of({{good, good}, {good, without_dur}}),
       "duration state is missing or out of range"},
      {"dur past the durations", three_streams, document_of({{state(1, 2, {0, 0, 0})}}),
       "duration state is missing or out of range"},
      {"dur is checked before out", three_streams, document_of({{state(1, 5, {0})}}),
       "duration state is missing or out of range"},
      {"emission past its stream", three_streams, document_of({{good, state(2, 1, {1, 0, 2})}}),
       "emission state is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto untied = untying::untie(c.model, c.document);
    ASSERT_FALSE(untied);
    EXPECT_EQ(untied.error(), IoError::invalid_data(c.message));
  }
}

TEST(UntiedSummary, LinesFromAssignmentsAndTheirStates) {
  struct Case {
    const char* name;
    std::vector<json::Value> ext;
    const char* line;  // null: the call fails with `message`
    const char* message;
  };
  const std::vector<Case> cases = {
      {"phone and index", phone("a", json::Value(std::uint64_t{1})), "3 1 0 a 1\n", nullptr},
      {"no ext", {}, "3 1 0\n", nullptr},
      {"fraction cut toward zero", phone("a", json::Value(1.9)), "3 1 0 a 1\n", nullptr},
      {"negative fraction cut toward zero", phone("a", json::Value(-1.5)), "3 1 0 a -1\n", nullptr},
      {"lowest index", phone("a", json::Value(std::int64_t{-2147483648})), "3 1 0 a -2147483648\n", nullptr},
      {"highest index", phone("a b", json::Value(2147483647.0)), "3 1 0 a b 2147483647\n", nullptr},
      {"further entries ignored", {json::Value("z"), json::Value(std::uint64_t{0}), json::Value("x")}, "3 1 0 z 0\n",
       nullptr},
      {"index past i32", phone("a", json::Value(std::uint64_t{2147483648})), nullptr,
       "summary requires an i32 state index in ext[1]"},
      {"index below i32", phone("a", json::Value(-2147483649.0)), nullptr,
       "summary requires an i32 state index in ext[1]"},
      {"index missing", {json::Value("a")}, nullptr, "summary requires an i32 state index in ext[1]"},
      {"index a text", phone("a", json::Value("1")), nullptr, "summary requires an i32 state index in ext[1]"},
      {"index null", phone("a", json::Value()), nullptr, "summary requires an i32 state index in ext[1]"},
      {"phone not a text", {json::Value(std::uint64_t{1}), json::Value(std::uint64_t{1})}, nullptr,
       "summary requires a phoneme string in ext[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    untying::UntiedModel untied;
    // The single assignment points to file 1, state 0, which carries the case's ext; file 0 gives
    // a state it must not read.
    untied.segmentation = document_of({{state(1, 0, {0})}, {state(2, 0, {0}, c.ext)}});
    untied.assignments = {{3, 1, 0}};
    // The sink starts non-empty, to show success appends a line and failure leaves it unchanged.
    std::string sink = "x\n";
    auto written = untied.write_summary(sink);
    if (c.line) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(sink, std::string("x\n") + c.line);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), IoError::invalid_data(c.message));
      EXPECT_EQ(sink, "x\n");
    }
  }
}

TEST(UntiedSummary, AnAssignmentOutsideTheDocumentWritesNothing) {
  untying::UntiedModel untied;
  untied.segmentation = document_of({{state(1, 0, {0}, phone("a", json::Value(std::uint64_t{0})))},
                                     {state(2, 0, {0}), state(3, 0, {0})}});
  // `state` is printed as given, never compared with the model.
  const std::vector<Assignment> valid = {{0, 0, 0}, {99, 1, 1}};
  untied.assignments = valid;
  std::string sink;
  ASSERT_TRUE(untied.write_summary(sink));
  EXPECT_EQ(sink, "0 0 0 a 0\n99 1 1\n");

  // Each entry points just outside the document: file 5, file 2 (only files 0 and 1 exist), state
  // 2 of file 1 and state 1 of file 0.
  for (const Assignment& outside : std::vector<Assignment>{{2, 5, 0}, {2, 2, 0}, {2, 1, 2}, {2, 0, 1}}) {
    untied.assignments = valid;
    untied.assignments.push_back(outside);
    std::string unchanged = "kept";
    // Even though the valid assignments come first, a failure writes none of their lines.
    auto written = untied.write_summary(unchanged);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), IoError::invalid_data("summary assignment is out of range"));
    EXPECT_EQ(unchanged, "kept");
  }
}

TEST(UntiedSummary, UntyingThenSummaryNumbersEveryOccurrence) {
  const SegmentationDocument document =
      document_of({{state(2, 0, {0}, phone("a", json::Value(std::uint64_t{0}))),
                    state(4, 1, {1}, phone("a", json::Value(std::uint64_t{1})))},
                   {state(3, 0, {0}, phone("sil", json::Value(std::uint64_t{0})))}});
  // A model with two emissions and two durations is enough for states using 0 and 1.
  auto untied = untying::untie(model_with(1, 2, 2), document);
  ASSERT_TRUE(untied) << untied.error().display();
  std::string sink;
  ASSERT_TRUE(untied->write_summary(sink));
  // Each line gives the copy index, file, state, and that state's phone and index, in document
  // order.
  EXPECT_EQ(sink, "0 0 0 a 0\n1 0 1 a 1\n2 1 0 sil 0\n");
}

}  // namespace
}  // namespace talvo::toolkit
