/*
 * Tests for reading and writing plain-text label files, deriving an output path from an input file
 * name, and converting labels to per-frame phone states and back through a phone map. The `parsed`
 * and `folded` helpers turn each result, or its error, into one string, so every case is a single
 * string comparison. Most tests are tables of input and expected rendering. The tests named
 * FailuresInCheckOrder give inputs that break several rules at once, so they also fix which check
 * runs first.
 */
#include "toolkit/src/labels.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "toolkit/src/decimal.h"

namespace talvo::toolkit::labels {
namespace {

// Renders each label as "[start end <name>]". The sign comes from signbit, so a negative-zero
// start prints as "-0.000000", which the "-0 1 a" row relies on.
std::string parsed(std::string_view text) {
  auto labels = parse(text);
  // Failures become "error: " plus the message, so error rows compare in the same column as
  // successful ones.
  if (!labels) return "error: " + labels.error().message;
  std::string out;
  for (const auto& label : *labels) {
    out += "[" + std::string(std::signbit(label.start) ? "-" : "") + std::to_string(std::fabs(label.start)) + " " +
           std::to_string(label.end) + " <" + label.name + ">]";
  }
  return out;
}

// The rows show two layouts. With tabs, the name is everything between the second and third tab,
// spaces included ("a b", " a "). With other whitespace, such as space or form feed, only the
// third field is kept. Unicode spaces (NBSP, em space, ideographic space) around numbers are
// trimmed. Blank lines are skipped but still counted, so errors report 1-based lines. Start must
// be finite, nonnegative and not above end; -0 passes. Signs, exponents and ".5"/"1." forms are
// accepted. A lone trailing "\r" stays in a tab-layout name but not in a space-layout one.
TEST(LabelFile, ParsesLinesInBothLayouts) {
  const struct {
    const char* text;
    const char* labels;
  } rows[] = {
      {"", ""},
      {"\n \t\n\r\n\xe3\x80\x80\n", ""},
      {"0 1 a", "[0.000000 1.000000 <a>]"},
      {"0\t1\ta", "[0.000000 1.000000 <a>]"},
      {"0.5\t1.25\tsil\r\n", "[0.500000 1.250000 <sil>]"},
      {"0\t1\ta b", "[0.000000 1.000000 <a b>]"},
      {"0 1 a b", "[0.000000 1.000000 <a>]"},
      {" 0 \t 1 \t a ", "[0.000000 1.000000 < a >]"},
      {"\xc2\xa0" "0\t1\xe2\x80\x83\tx", "[0.000000 1.000000 <x>]"},
      {"-0 1 a", "[-0.000000 1.000000 <a>]"},
      {"+1 1e0 a\n.5 1. b", "[1.000000 1.000000 <a>][0.500000 1.000000 <b>]"},
      {"0\t1\ta\r", "[0.000000 1.000000 <a\r>]"},
      {"0 1 a\r", "[0.000000 1.000000 <a>]"},
      {"0\t1\ta\tignored\t", "[0.000000 1.000000 <a>]"},
      {"0\x0c" "1\x0c" "a", "[0.000000 1.000000 <a>]"},
      {"0\t1\t", "error: invalid label at line 1"},
      {"\n0\t1", "error: invalid label at line 2"},
      {"0 1 a\n\n\n2 1 a", "error: invalid label at line 4"},
      {"-1 0 a", "error: invalid label at line 1"},
      {"nan 1 a", "error: invalid label at line 1"},
      {"inf inf a", "error: invalid label at line 1"},
      {"0 inf a", "error: invalid label at line 1"},
      {"0 NaN a", "error: invalid label at line 1"},
      {"0x1 2 a", "error: invalid label at line 1"},
      {". 1 a", "error: invalid label at line 1"},
      {"1\x0b 2 a", "[1.000000 2.000000 <a>]"},
      {"1\x0b" "2 a b", "error: invalid label at line 1"},
      {"0\t\t1\ta", "error: invalid label at line 1"},
  };
  // The raw input is streamed on failure, so a failing row can be identified.
  for (const auto& row : rows) EXPECT_EQ(parsed(row.text), row.labels) << row.text;
  // A malformed second line ("x") is reported as invalid data, not as some other I/O kind.
  EXPECT_EQ(parse("1 2 a\nx").error().kind, IoKind::invalid_data);
}

// Fields are tab-separated and lines end with CRLF. Numbers are written in plain decimal with no
// exponent: 1e21 appears in full, 1e-7 as 0.0000001, and -0.0 as "-0".
TEST(LabelFile, WritesCrLfLines) {
  std::string sink;
  ASSERT_TRUE(write({{0.0, 1.0, "a"}, {-0.0, 1e21, "b c"}, {1e-7, 0.5, "d"}}, sink));
  EXPECT_EQ(sink, "0\t1\ta\r\n-0\t1000000000000000000000\tb c\r\n0.0000001\t0.5\td\r\n");
  // The sink is appended to rather than replaced. On a bad name, lines written before it remain
  // and later labels are not written, as the next check shows.
  sink = "keep|";
  const auto written = write({{0.0, 1.0, "ok"}, {0.0, 1.0, "bad\tname"}, {0.0, 1.0, "later"}}, sink);
  EXPECT_EQ(written.error().message, "label names cannot contain tabs or newlines");
  EXPECT_EQ(sink, "keep|0\t1\tok\r\n");
  // A bare "\n" or "\r" in a name is refused just like a tab.
  for (const char* name : {"a\nb", "a\rb"}) EXPECT_FALSE(write({{0.0, 1.0, name}}, sink));
  std::string nothing;
  EXPECT_TRUE(write({}, nothing));
  EXPECT_EQ(nothing, "");
  std::string special;
  // Write does not check intervals: NaN and infinity are written as "NaN" and "inf", even though
  // parse refuses both.
  EXPECT_TRUE(write({{std::nan(""), std::numeric_limits<double>::infinity(), "x"}}, special));
  EXPECT_EQ(special, "NaN\tinf\tx\r\n");
}

// Random 64-bit patterns reinterpreted as doubles cover the whole finite range of magnitudes. They
// are made nonnegative and ordered so each pair forms a valid interval, and each name carries a
// space and a two-byte UTF-8 character. Comparing bit patterns instead of values proves the
// decimal text loses no precision. It also proves that -0.0 comes back negative.
TEST(LabelFile, WrittenLabelsParseBackBitForBit) {
  std::mt19937_64 random(3);
  std::vector<Label> labels;
  for (int i = 0; i < 2000; ++i) {
    double a = std::fabs(std::bit_cast<double>(random()));
    double b = std::fabs(std::bit_cast<double>(random()));
    // Infinities and NaNs are dropped because parse would reject them.
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    if (a > b) std::swap(a, b);
    labels.push_back({a, b, "p" + std::to_string(i) + " \xc3\xa9"});
  }
  labels.push_back({-0.0, 0.0, "z"});
  std::string text;
  ASSERT_TRUE(write(labels, text));
  auto back = parse(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*back)[i].start), std::bit_cast<std::uint64_t>(labels[i].start));
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*back)[i].end), std::bit_cast<std::uint64_t>(labels[i].end));
    EXPECT_EQ((*back)[i].name, labels[i].name);
  }
}

// Only the extension of the last component is replaced, and either "/" or "\\" ends a directory. A
// dot in a directory ("a.b/c") is ignored, and only the final extension of "x.tar.gz" is swapped.
// A leading-dot name such as ".hidden" is treated as all extension. An empty suffix just removes
// the extension.
TEST(LabelFile, OutputPaths) {
  const struct {
    const char* filename;
    const char* suffix;
    const char* path;
  } rows[] = {
      {"a/b.lab", ".txt", "a/b.txt"}, {"a.b/c", ".lab", "a.b/c.lab"},     {"x.tar.gz", ".lab", "x.tar.lab"},
      {"dir\\x.wav", ".lab", "dir\\x.lab"}, {"file", ".lab", "file.lab"}, {".hidden", ".lab", ".lab"},
      {"a/.b", ".lab", "a/.lab"},     {"a/b.wav", "", "a/b"},             {"a.b\\c", ".lab", "a.b\\c.lab"},
  };
  for (const auto& row : rows) {
    auto path = output_path(row.filename, row.suffix);
    ASSERT_TRUE(path.ok()) << row.filename;
    EXPECT_EQ(*path, row.path) << row.filename;
  }
}

// Phone "a" has three states, "b" two and "c" one. Each state's dur and out values equal its
// running number 0 to 5. "empty" is defined with no states, so a label using it yields no states.
PhoneMap three_state_map() {
  PhoneMap map;
  map.phone_map["a"].states = {{0, {0, 0}, {}}, {1, {1, 1}, {}}, {2, {2, 2}, {}}};
  map.phone_map["b"].states = {{3, {3, 3}, {}}, {4, {4, 4}, {}}};
  map.phone_map["c"].states = {{5, {5, 5}, {}}};
  map.phone_map["empty"];
  return map;
}

// Trace: 0 to 0.3 s at hop 0.01 spans frames 0 to 30. Split over "a"'s three states, their end
// frames are 10, 20 and 30, stored as time. Each state copies dur and out and records [phone,
// state index] in ext.
TEST(LabelsToStates, DividesEachLabelAmongItsPhoneStates) {
  const PhoneMap map = three_state_map();
  auto states = to_states({{0.0, 0.3, "a"}}, map, 0.01);
  ASSERT_TRUE(states);
  EXPECT_EQ(serialize_states(*states),
            "[{\"time\":10.0,\"dur\":0,\"out\":[0,0],\"jmp\":[],\"ext\":[\"a\",0]},{\"time\":20.0,\"dur\":1,\"out\":[1,1],"
            "\"jmp\":[],\"ext\":[\"a\",1]},{\"time\":30.0,\"dur\":2,\"out\":[2,2],\"jmp\":[],\"ext\":[\"a\",2]}]");
  // 0.2 / 0.03 is about 6.67, and the stored end frame is 7.0, the nearest frame.
  EXPECT_EQ(to_states({{0.1, 0.2, "c"}}, map, 0.03)->at(0).time, 7.0);
  // At hop 0.25, "b" covers frames 2 to 6, so its two states end at 4 and 6. "empty" adds nothing.
  // "c" ends at frame 1, because labels need not be in time order.
  const auto b = to_states({{0.5, 1.5, "b"}, {0.0, 0.0, "empty"}, {0.0, 0.25, "c"}}, map, 0.25);
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ(b->at(0).time, 4.0);
  EXPECT_EQ(b->at(1).time, 6.0);
  EXPECT_EQ(b->at(2).time, 1.0);
  EXPECT_TRUE(to_states({}, PhoneMap{}, 0.01)->empty());
}

// Each case breaks a later rule too, so the message shows which check wins. The hop is checked
// first, then the interval, then the phone name, then the frame range, then the state values.
TEST(LabelsToStates, FailuresInCheckOrder) {
  PhoneMap map = three_state_map();
  const auto message = [&](std::vector<Label> labels, double hop = 0.01) {
    auto states = to_states(labels, map, hop);
    return states ? "converted" : states.error().message;
  };
  for (const double hop : {0.0, -0.01, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // This label is also negative and names an unknown phone, yet the hop error is the one
    // reported.
    EXPECT_EQ(message({{-1.0, 0.0, "zz"}}, hop), "hop time must be finite and positive");
  }
  EXPECT_EQ(message({{0.2, 0.1, "zz"}}), "invalid label interval");
  EXPECT_EQ(message({{-1.0, 1.0, "a"}}), "invalid label interval");
  EXPECT_EQ(message({{0.0, std::numeric_limits<double>::infinity(), "a"}}), "invalid label interval");
  EXPECT_EQ(message({{-0.0, 0.1, "a"}}), "converted");
  EXPECT_EQ(message({{0.0, 0.1, "a"}, {0.0, 0.1, "zz"}}), "phoneme zz is not defined in the phone map");
  // 30000000 / 0.01 = 3e9 frames, past the i32 maximum 2147483647. The next case, 21474836.47 /
  // 0.01, lands exactly on that maximum and is accepted.
  EXPECT_EQ(message({{0.0, 30000000.0, "a"}}), "label boundary exceeds the legacy frame range");
  EXPECT_EQ(message({{0.0, 21474836.47, "c"}}), "converted");
  // Empty out lists, out values of 2^31, and dur values of 2^31 all fail the same legacy-format
  // check.
  map.phone_map["a"].states[1].out.clear();
  EXPECT_EQ(message({{0.0, 0.3, "a"}}), "phone state indices must fit the legacy format");
  map.phone_map["a"].states[1].out = {1, 2147483648};
  EXPECT_EQ(message({{0.0, 0.3, "a"}}), "phone state indices must fit the legacy format");
  map.phone_map["a"].states[1].out = {1, 1};
  map.phone_map["a"].states[2].dur = 2147483648;
  EXPECT_EQ(message({{0.0, 0.3, "a"}}), "phone state indices must fit the legacy format");
}

// Builds a state whose ext holds [phone name, state index], the shape to_states produces and
// from_states reads.
State marked(const char* phone, json::Value index, double time) {
  State state;
  state.time = time;
  state.ext = {json::Value(phone), std::move(index)};
  return state;
}

// Renders each label as name[start,end] using plain decimal, so 0.05 prints as "0.05" and not with
// six fixed digits.
std::string folded(const std::vector<State>& states, bool include_states, double hop = 0.01) {
  auto labels = from_states(states, hop, include_states);
  if (!labels) return "error: " + labels.error().message;
  std::string out;
  for (const auto& label : *labels) {
    out += label.name + "[" + decimal::plain_f64(label.start) + "," + decimal::plain_f64(label.end) + "]";
  }
  return out;
}

// Times are end frames: at hop 0.01, frames 2, 5 and 9 become 0.02, 0.05 and 0.09. Each phone
// label runs from the previous phone's end to its last state's end. With include_states, a label
// named by each state's index comes first, followed by the phone label.
TEST(LabelsFromStates, OneLabelPerPhoneAndOptionallyPerState) {
  const auto u = [](std::uint64_t v) { return json::Value(v); };
  const std::vector<State> states = {marked("a", u(0), 2), marked("a", u(1), 5), marked("b", u(0), 9)};
  EXPECT_EQ(folded(states, false), "a[0,0.05]b[0.05,0.09]");
  EXPECT_EQ(folded(states, true), "0[0,0.02]1[0.02,0.05]a[0,0.05]0[0.05,0.09]b[0.05,0.09]");
  EXPECT_EQ(folded({}, true), "");
  // A repeated or falling index starts a new phone; a jump forward does not.
  EXPECT_EQ(folded({marked("a", u(0), 1), marked("a", u(2), 2), marked("a", u(2), 3), marked("a", u(0), 4)}, false),
            "a[0,0.02]a[0.02,0.03]a[0.03,0.04]");
  // Indices can be fractional or negative, and a label is named by the index's text. The lower -2
  // starts a new phone, and equal times give zero-length labels.
  EXPECT_EQ(folded({marked("a", json::Value(1.5), 1), marked("a", json::Value(std::int64_t{-2}), 1)}, true),
            "1.5[0,0.01]a[0,0.01]-2[0.01,0.01]a[0.01,0.01]");
}

// The hop is checked before anything else, even when there are no states. Next comes ext: its
// first element must be a string and its second a number; the string "0" is not accepted.
TEST(LabelsFromStates, FailuresInCheckOrder) {
  const auto u = [](std::uint64_t v) { return json::Value(v); };
  EXPECT_EQ(folded({marked("a", u(0), 1)}, false, 0.0), "error: hop time must be finite and positive");
  EXPECT_EQ(folded({}, false, std::nan("")), "error: hop time must be finite and positive");
  State bare;
  EXPECT_EQ(folded({bare}, false), "error: state metadata requires a phoneme name");
  State numeric_name;
  numeric_name.ext = {u(1), u(0)};
  EXPECT_EQ(folded({numeric_name}, false), "error: state metadata requires a phoneme name");
  State name_only;
  name_only.ext = {json::Value("a")};
  EXPECT_EQ(folded({name_only}, false), "error: state metadata requires a numeric state index");
  EXPECT_EQ(folded({marked("a", json::Value("0"), 1)}, false), "error: state metadata requires a numeric state index");
  EXPECT_EQ(folded({marked("a", u(0), std::nan(""))}, false), "error: state boundaries must be finite and nondecreasing");
  EXPECT_EQ(folded({marked("a", u(0), -1)}, false), "error: state boundaries must be finite and nondecreasing");
  // 1e308 frames times a hop of 10 overflows to infinity, so the check applies to the product time
  // × hop, not to the raw frame number.
  EXPECT_EQ(folded({marked("a", u(0), 1e308)}, false, 10.0), "error: state boundaries must be finite and nondecreasing");
  EXPECT_EQ(folded({marked("a", u(0), 5), marked("a", u(1), 4)}, false),
            "error: state boundaries must be finite and nondecreasing");
}

// Labels that to_states made fold back to the same intervals, including a zero-length one whose
// single state ends where it starts.
TEST(LabelsFromStates, FoldsBackWhatToStatesMade) {
  const PhoneMap map = three_state_map();
  auto states = to_states({{0.0, 0.3, "a"}, {0.3, 0.5, "b"}, {0.5, 0.5, "c"}}, map, 0.01);
  ASSERT_TRUE(states);
  EXPECT_EQ(folded(*states, false), "a[0,0.3]b[0.3,0.5]c[0.5,0.5]");
}

}  // namespace
}  // namespace talvo::toolkit::labels
