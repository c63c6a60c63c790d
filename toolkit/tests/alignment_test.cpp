/*
 * Tests `alignment::align_states` on a synthetic six-state, two-phone utterance whose features sit
 * at widely spaced levels. It covers all four combinations of explicit or geometric durations with
 * whole or isolated alignment, and also aligns documents from memory and from disk. The helpers
 * build a two-stream model with one emission state and one duration state per level, matching
 * feature values, and states carrying ext, extra and jump data. The tests can then check that
 * alignment moves times and keeps or drops everything else as expected. The error tests apply a
 * single change to a fresh fixture per case and check the exact error text, which fixes the order
 * in which checks run, and that the input is unchanged.
 */
#include "toolkit/src/alignment.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/tests/temp_dir.h"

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

using alignment::AlignmentOptions;

// A two-stream model (dimensions 2 and 1) with one emission state and one
// duration state per entry of `levels`: emission state k sits at
// (L, -L | 2L) with unit variances, so states ten apart never get confused;
// duration state k has mean `lengths[k]` frames and a wide variance.
hsmm::ModelParameters level_model(const std::vector<float>& levels, const std::vector<float>& lengths) {
  hsmm::ModelParameters model;
  // Each level appends one emission state to both streams, keeping the two streams' state lists
  // the same length.
  model.streams.resize(2);
  for (const float level : levels) {
    // The dereference assumes creation succeeds for these fixed sizes.
    auto first = *hsmm::GaussianMixtureParameters::create(1, 2);
    first.means = {level, -level};
    first.variances = {1.0f, 1.0f};
    model.streams[0].emissions.push_back(first);
    auto second = *hsmm::GaussianMixtureParameters::create(1, 1);
    second.means = {2.0f * level};
    second.variances = {1.0f};
    model.streams[1].emissions.push_back(second);
  }
  for (const float length : lengths) {
    hsmm::DurationParameters duration;
    duration.mean = length;
    duration.variance = 16.0f;
    model.durations.push_back(duration);
  }
  return model;
}

// Features whose frames before ends[0] sit at levels[0], those up to ends[1]
// at levels[1], and so on, with a small wobble; the last end is the frame count.
std::vector<float> level_values(const std::vector<float>& levels, const std::vector<std::size_t>& ends) {
  // Three values per frame: two for stream 0 and one for stream 1, matching the {2, 1} dimensions
  // in `observation_of`.
  std::vector<float> values;
  std::size_t k = 0;
  for (std::size_t t = 0; t < ends.back(); ++t) {
    while (t >= ends[k]) ++k;
    // The wobble stays within 0.3, far below the spacing of 10 between levels, so each frame is
    // nearest its own level.
    const float wobble = 0.3f * std::sin(static_cast<float>(t));
    values.push_back(levels[k] + wobble);
    values.push_back(-levels[k] - wobble);
    // The stream-1 value gets its own wobble of up to 0.2.
    values.push_back(2.0f * levels[k] + 0.2f * std::cos(3.0f * static_cast<float>(t)));
  }
  return values;
}

hsmm::ObservationData observation_of(const std::vector<float>& values) {
  const std::size_t dims[] = {2, 1};
  // The features are encoded to raw floats and read back through the dataset reader at the largest
  // frame limit; the dereference assumes the read succeeds.
  return *dataset::read_observation(rawfloat::encode(values), dims, dataset::frame_limit_maximum);
}

// Emission indices in both streams equal the duration index. ext holds the phone and the state's
// position in it, and extra holds a note, so the tests can see that alignment carries these fields
// through.
labels::State state(double time, std::uint64_t index, const char* phone, std::uint64_t within_phone) {
  labels::State s;
  s.time = time;
  s.dur = index;
  s.out = std::vector<std::uint64_t>{index, index};
  s.ext = {json::Value(phone), json::Value(within_phone)};
  // For example, index 3 gets the note 30, so each state's extra differs.
  s.extra["note"] = json::Value(static_cast<std::uint64_t>(index * 10));
  return s;
}

json::Value jump(std::int64_t d, double p) {
  json::Object object;
  // Offsets of zero or more are stored as unsigned JSON numbers, and negative ones as signed.
  object["d"] = d >= 0 ? json::Value(static_cast<std::uint64_t>(d)) : json::Value(d);
  object["p"] = json::Value(p);
  return json::Value(object);
}

// Six states of two phones over 60 frames. The given times are off the true
// change points by up to three frames inside the phones; the phone boundary
// itself is given right, as isolated alignment keeps group ends.
struct Utterance {
  // Each level is 10 above the one before, so neighbouring states never overlap.
  std::vector<float> levels = {0, 10, 20, 30, 40, 50};
  // The true end frames differ from the given times 6, 22, 43 and 50 by two or three frames; 27 is
  // given right and 60 is the frame count.
  std::vector<std::size_t> truth = {8, 20, 27, 40, 52, 60};
  // The duration means are the true segment lengths: 8 - 0, 20 - 8, 27 - 20, 40 - 27, 52 - 40 and
  // 60 - 52.
  hsmm::ModelParameters model = level_model(levels, {8, 12, 7, 13, 12, 8});
  hsmm::ObservationData observation = observation_of(level_values(levels, truth));
  std::vector<labels::State> states = {state(6, 0, "a", 0),  state(22, 1, "a", 1), state(27, 2, "a", 2),
                                       state(43, 3, "b", 0), state(50, 4, "b", 1), state(60, 5, "b", 2)};

  Utterance() {
    // States 1 and 4 carry jumps so the tests can check when jumps survive alignment.
    states[1].jmp = std::vector<json::Value>{jump(2, 0.1), jump(1, 0.9)};
    states[4].jmp = std::vector<json::Value>{jump(-1, 0.05)};
  }
};

AlignmentOptions mode(bool geometric, bool isolated) {
  AlignmentOptions options;
  options.geometric = geometric;
  options.isolated = isolated;
  // The six-state chain is short; a band of one state either side of the
  // straight line would not reach the true path.
  options.pruning_slope = 1.0f;
  return options;
}

struct Mode {
  const char* name;
  bool geometric;
  bool isolated;
};
// The mode name labels each iteration of the tests through SCOPED_TRACE.
const Mode modes[] = {
    {"explicit", false, false},
    {"explicit isolated", false, true},
    {"geometric", true, false},
    {"geometric isolated", true, true},
};

TEST(Alignment, FindsTheChangePointsInEveryMode) {
  const Utterance u;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    auto aligned = alignment::align_states(u.model, u.observation, u.states, mode(m.geometric, m.isolated));
    ASSERT_TRUE(aligned.ok()) << aligned.error().display();
    ASSERT_EQ(aligned->size(), u.states.size());
    for (std::size_t i = 0; i < aligned->size(); ++i) {
      SCOPED_TRACE(i);
      const auto& a = (*aligned)[i];
      // Aligned times are whole frame counts.
      EXPECT_EQ(a.time, std::floor(a.time));
      // Each end frame lands within one frame of the true change point despite the given offsets
      // of up to three.
      EXPECT_LE(std::abs(a.time - static_cast<double>(u.truth[i])), 1.0);
      EXPECT_EQ(a.dur, u.states[i].dur);
      EXPECT_EQ(a.out, u.states[i].out);
      EXPECT_EQ(a.ext, u.states[i].ext);
      EXPECT_EQ(a.extra, u.states[i].extra);
      // Jumps stay only with geometric durations on the whole utterance.
      if (m.geometric && !m.isolated) {
        EXPECT_EQ(a.jmp, u.states[i].jmp);
      } else {
        EXPECT_FALSE(a.jmp.has_value());
      }
    }
    // The last state always ends at the frame count, 60.
    EXPECT_EQ(aligned->back().time, 60.0);
  }
}

TEST(Alignment, ExplicitDurationsLeaveOutSkippedStates) {
  // State 2 stands for data that is not there; state 1 may jump over it.
  const std::vector<float> levels = {0, 10, 100, 20};
  auto model = level_model(levels, {10, 10, 2, 10});
  // Thirty frames at levels 0, 10 and 20, with no data at level 100.
  const auto observation = observation_of(level_values({0, 10, 20}, {10, 20, 30}));
  std::vector<labels::State> states = {state(10, 0, "a", 0), state(20, 1, "a", 1), state(22, 2, "a", 2),
                                       state(30, 3, "a", 3)};
  states[1].jmp = std::vector<json::Value>{jump(2, 0.5), jump(1, 0.5)};

  auto explicit_path = alignment::align_states(model, observation, states, mode(false, false));
  ASSERT_TRUE(explicit_path.ok()) << explicit_path.error().display();
  // Explicit durations drop the skipped state: three states remain, and the third one is given
  // state 3.
  ASSERT_EQ(explicit_path->size(), 3u);
  EXPECT_EQ((*explicit_path)[0].ext, states[0].ext);
  EXPECT_EQ((*explicit_path)[1].ext, states[1].ext);
  EXPECT_EQ((*explicit_path)[2].ext, states[3].ext);
  EXPECT_EQ((*explicit_path)[1].time, 20.0);
  EXPECT_EQ((*explicit_path)[2].time, 30.0);

  // The geometric search has no skips: every state keeps at least a frame.
  auto geometric = alignment::align_states(model, observation, states, mode(true, false));
  ASSERT_TRUE(geometric.ok()) << geometric.error().display();
  ASSERT_EQ(geometric->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*geometric)[i].ext, states[i].ext);
  // State 2 keeps at least one frame, so its end falls after state 1's.
  EXPECT_LT((*geometric)[1].time, (*geometric)[2].time);
  EXPECT_EQ((*geometric)[3].time, 30.0);
}

TEST(Alignment, TimesBeyondTheFeaturesAreClampedOrRefused) {
  const Utterance u;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    auto states = u.states;
    // The last state's end is pushed 15.5 frames past the data.
    states.back().time = 75.5;  // beyond the 60 frames: clamped, the last group capped
    auto aligned = alignment::align_states(u.model, u.observation, states, mode(m.geometric, m.isolated));
    ASSERT_TRUE(aligned.ok()) << aligned.error().display();
    EXPECT_EQ(aligned->back().time, 60.0);

    // With three states pushed beyond the end and no band to spare, the
    // explicit search finds no path, which is reported, not returned in part;
    // the geometric search ignores the given times.
    states[3].time = 70;
    states[4].time = 70;
    auto narrow = mode(m.geometric, m.isolated);
    // A zero radius and a narrow slope leave the explicit search no band to reach the end from
    // states placed past it.
    narrow.state_radius = 0;
    narrow.pruning_slope = 0.3f;
    auto squeezed = alignment::align_states(u.model, u.observation, states, narrow);
    if (m.geometric) {
      ASSERT_TRUE(squeezed.ok()) << squeezed.error().display();
      EXPECT_EQ(squeezed->size(), states.size());
      EXPECT_EQ(squeezed->back().time, 60.0);
    } else {
      // The explicit search returns an invalid-data error instead of a partial path.
      ASSERT_FALSE(squeezed.ok());
      EXPECT_EQ(squeezed.error().kind, IoKind::invalid_data);
    }
  }
}

TEST(Alignment, JumpsOffTheEndAreIgnored) {
  const Utterance u;
  auto states = u.states;
  // Offset +5 from state 4 points past the six states, and -9 points before the first one.
  states[4].jmp = std::vector<json::Value>{jump(5, 0.2), jump(-9, 0.2)};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    auto aligned = alignment::align_states(u.model, u.observation, states, mode(m.geometric, m.isolated));
    ASSERT_TRUE(aligned.ok()) << aligned.error().display();
    // The out-of-range jumps neither fail the call nor stop it from reaching the end.
    EXPECT_EQ(aligned->back().time, 60.0);
  }
}

struct ErrorCase {
  // `change` edits a fresh fixture and its options; `message` is the exact invalid-data text
  // expected.
  const char* name;
  Mode mode;
  std::function<void(Utterance&, AlignmentOptions&)> change;
  const char* message;
};

TEST(Alignment, OptionAndInputErrorsInTheirOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ErrorCase cases[] = {
      // The preparation checks its options first, in both modes.
      {"duration weight", modes[0], [](Utterance& u, AlignmentOptions& o) { o.duration_weight = -1; u.states.clear(); },
       "invalid duration preparation options"},
      {"duration weight, geometric", modes[2], [](Utterance&, AlignmentOptions& o) { o.duration_weight = -1; },
       "invalid duration preparation options"},
      {"temperature, geometric", modes[2], [&](Utterance&, AlignmentOptions& o) { o.hsmm_temperature = nan; },
       "invalid duration preparation options"},
      // Explicit durations prepare the states' durations; geometric reaches
      // the segmentation reader instead.
      {"duration state absent", modes[0], [](Utterance& u, AlignmentOptions&) { u.states[2].dur = 6; },
       "selected duration state is out of range"},
      {"duration state absent, geometric", modes[2], [](Utterance& u, AlignmentOptions&) { u.states[2].dur = 6; },
       "duration state is missing or out of range"},
      {"emission state absent", modes[0], [](Utterance& u, AlignmentOptions&) { (*u.states[2].out)[1] = 6; },
       "emission state is out of range"},
      {"storage", modes[0],
       [](Utterance& u, AlignmentOptions& o) {
         u.observation.streams[1].values.pop_back();
         // The storage mismatch is reported before the invalid radius, so storage is checked
         // first.
         o.state_radius = -1;
       },
       "observation storage does not match dimensions"},
      {"no frames", modes[0], [](Utterance& u, AlignmentOptions&) { u.observation = observation_of({}); },
       "alignment requires frames and states"},
      {"no states", modes[2], [](Utterance& u, AlignmentOptions&) { u.states.clear(); },
       "alignment requires frames and states"},
      {"state radius", modes[0], [](Utterance&, AlignmentOptions& o) { o.state_radius = -1; },
       "state pruning radius must be finite and nonnegative"},
      {"duration extra factor", modes[0], [&](Utterance&, AlignmentOptions& o) { o.duration_extra_factor = nan; },
       "HSMM weights and duration factor must be finite and nonnegative"},
      {"geometric temperature", modes[2],
       [](Utterance&, AlignmentOptions& o) {
         o.geometric_temperature = -1;
         o.pruning_slope = -1;
         // The temperature error is reported ahead of the bad slope.
         o.state_radius = -1;  // not used by the geometric search
       },
       "temperature must be finite and nonnegative"},
      {"pruning slope", modes[3], [](Utterance&, AlignmentOptions& o) { o.pruning_slope = -1; },
       "linear pruning slope must be finite and nonnegative"},
      {"bad phone in isolation", modes[1], [](Utterance& u, AlignmentOptions&) { u.states[3].ext.clear(); },
       "isolation requires a phoneme in ext[0]"},
      // A model the preparation accepts but whose state lists cannot be read:
      // its checks come where the first state list is read, after the
      // utterance's own checks and before the states'.
      {"stream without emission states", modes[0], [](Utterance& u, AlignmentOptions&) { u.model.streams.push_back({}); },
       "stream requires emission states"},
      {"stream without emission states before a bad phone", modes[1],
       [](Utterance& u, AlignmentOptions&) {
         u.model.streams.push_back({});
         u.states[3].ext.clear();
       },
       "stream requires emission states"},
      {"no frames before a model without streams", modes[3],
       [](Utterance& u, AlignmentOptions&) {
         u.model.streams.clear();
         // The missing frames are reported before the missing streams.
         u.observation = observation_of({});
       },
       "alignment requires frames and states"},
      {"model without streams", modes[3], [](Utterance& u, AlignmentOptions&) { u.model.streams.clear(); },
       "model requires observation streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utterance u;
    auto options = mode(c.mode.geometric, c.mode.isolated);
    c.change(u, options);
    // Kept to confirm that a failed alignment leaves the states as they were.
    const auto states = u.states;
    auto aligned = alignment::align_states(u.model, u.observation, u.states, options);
    ASSERT_FALSE(aligned.ok());
    EXPECT_EQ(aligned.error(), IoError::invalid_data(c.message));
    EXPECT_EQ(u.states, states);
  }
}

// Two files of one document: the utterance, and its first 27 frames with the
// first phone's states.
struct Document {
  // The second file reuses the utterance's first three states, which end at frame 27, the phone
  // boundary.
  Utterance u;
  std::vector<float> values = level_values(u.levels, u.truth);
  labels::SegmentationDocument document;
  dataset::FeatureMap files;

  Document() {
    document.file_list.push_back({"one.param", u.states, {}});
    document.file_list.push_back({"two.param", {u.states.begin(), u.states.begin() + 3}, {}});
    // The file-level and document-level extra fields let the test check that both pass through
    // alignment.
    document.file_list[1].extra["speaker"] = json::Value("x");
    document.extra["version"] = json::Value(std::uint64_t{2});
    files["one.param"] = rawfloat::encode(values);
    // The first 27 frames are 81 values at three values per frame.
    files["two.param"] = rawfloat::encode(std::vector<float>(values.begin(), values.begin() + 27 * 3));
  }
};

TEST(AlignmentDocument, AlignsEveryFileFromMemoryOrDisk) {
  Document d;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const auto options = mode(m.geometric, m.isolated);
    // The limit of 60 frames fits both files.
    auto aligned = alignment::align_document_resolved(d.u.model, d.document, options, d.files, 60);
    ASSERT_TRUE(aligned.ok()) << aligned.error().display();
    ASSERT_EQ(aligned->file_list.size(), 2u);
    EXPECT_EQ(aligned->extra, d.document.extra);
    EXPECT_EQ(aligned->file_list[1].extra, d.document.file_list[1].extra);
    EXPECT_EQ(aligned->file_list[0].filename, "one.param");
    auto alone = alignment::align_states(d.u.model, d.u.observation, d.u.states, options);
    ASSERT_TRUE(alone.ok());
    // A file aligned within a document matches the same file aligned alone.
    EXPECT_EQ(aligned->file_list[0].states, *alone);
    ASSERT_EQ(aligned->file_list[1].states.size(), 3u);
    EXPECT_EQ(aligned->file_list[1].states.back().time, 27.0);
  }

  test_support::TempDir dir;
  Document on_disk;
  for (auto& file : on_disk.document.file_list) {
    // The document's names are replaced by paths in a temporary directory.
    const std::string path = dir.file(file.filename);
    // Each file is read back with a limit of 1000 frames and written to disk.
    ASSERT_TRUE(rawfloat::write(path, *rawfloat::read(on_disk.files[file.filename], 1000)).ok());
    // The map is also keyed by path, so the in-memory alignment finds the same files under their
    // new names.
    on_disk.files[path] = on_disk.files[file.filename];
    file.filename = path;
  }
  auto from_disk = alignment::align_document(on_disk.u.model, on_disk.document, AlignmentOptions{});
  auto from_memory = alignment::align_document_resolved(on_disk.u.model, on_disk.document, AlignmentOptions{},
                                                        on_disk.files, 60);
  ASSERT_TRUE(from_disk.ok()) << from_disk.error().display();
  ASSERT_TRUE(from_memory.ok());
  // Reading from disk and resolving from memory give the same document.
  EXPECT_EQ(*from_disk, *from_memory);

  on_disk.document.file_list[1].filename = dir.file("absent.param");
  auto missing = alignment::align_document(on_disk.u.model, on_disk.document, AlignmentOptions{});
  ASSERT_FALSE(missing.ok());
  // The error text is the operating system's message for a missing file.
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(AlignmentDocument, ErrorsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Document&, AlignmentOptions&)> change;
    std::uint64_t maximum_frames;
    IoError error;
  };
  const Case cases[] = {
      {"model before options",
       [](Document& d, AlignmentOptions& o) {
         d.u.model.streams[0].emissions[3].variances.pop_back();
         // The broken model is reported ahead of the bad weight.
         o.duration_weight = -1;
       },
       60, IoError::invalid_data("parameter lengths do not match dimensions")},
      {"options before files",
       [](Document& d, AlignmentOptions& o) {
         d.files.clear();
         // The bad weight is reported ahead of the empty file map.
         o.duration_weight = -1;
       },
       60, IoError::invalid_data("invalid duration preparation options")},
      {"missing map entry", [](Document& d, AlignmentOptions&) { d.files.erase("two.param"); }, 60,
       IoError::not_found("feature file is missing")},
      {"frame limit beyond the format", [](Document&, AlignmentOptions&) {}, 2147483648u,
       IoError::invalid_data("invalid observation dimensions or frame limit")},
      {"more frames than the limit", [](Document&, AlignmentOptions&) {}, 59,
       IoError::invalid_data("rawfloat stream exceeds the sample budget")},
      {"not whole frames", [](Document& d, AlignmentOptions&) { d.files["two.param"].resize(26 * 12 + 4); }, 60,
       IoError::invalid_data("rawfloat size does not match complete model frames")},
      {"partial value", [](Document& d, AlignmentOptions&) { d.files["two.param"].resize(27 * 12 + 1); }, 60,
       IoError::invalid_data("rawfloat stream ends with a partial scalar")},
      {"state the model lacks", [](Document& d, AlignmentOptions&) { (*d.document.file_list[1].states[0].out)[0] = 9; },
       60, IoError::invalid_data("emission state is out of range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d;
    AlignmentOptions options;
    c.change(d, options);
    const auto before = d.document;
    auto aligned = alignment::align_document_resolved(d.u.model, d.document, options, d.files, c.maximum_frames);
    ASSERT_FALSE(aligned.ok());
    EXPECT_EQ(aligned.error(), c.error);
    // A failed alignment leaves the document unchanged.
    EXPECT_EQ(d.document, before);
  }

  // A document without files only needs a usable model and options.
  Document d;
  d.document.file_list.clear();
  // With no files, even the frame limit refused above is accepted, and the result equals the empty
  // document.
  auto empty = alignment::align_document_resolved(d.u.model, d.document, AlignmentOptions{}, d.files, 2147483648u);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, d.document);
}

}  // namespace
}  // namespace talvo::toolkit
