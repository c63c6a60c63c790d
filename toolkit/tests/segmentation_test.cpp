/*
 * Tests the JSON reading and writing of segmentation documents and state lists, the initial
 * segmentation that spreads the states of a phone sequence over a frame count, and the frame count
 * derived from a feature size. Reading errors are compared as full messages, including line and
 * column. The round-trip helpers return either the written text or the error message prefixed with
 * "error: ", so one string comparison covers success and failure. The initial-segmentation tests
 * build phone maps with phones() and read back state times and jumps.
 */
#include "toolkit/src/segmentation.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace talvo::toolkit {
namespace {

using labels::SegmentationDocument;
using labels::State;

std::string document_round_trip(std::string_view text) {
  auto document = SegmentationDocument::deserialize(text);
  return document ? document->serialize() : "error: " + document.error().message;
}

std::string states_round_trip(std::string_view text) {
  auto states = labels::deserialize_states(text);
  return states ? labels::serialize_states(*states) : "error: " + states.error().message;
}

TEST(SegmentationDocument, ExamplesReadAndWriteBack) {
  // Whitespace around the document is dropped, and known members are written in a fixed order.
  // Numbers keep their integer or float form, with 1e2 becoming 100.0.
  const struct {
    const char* text;
    const char* written;
  } rows[] = {
      {"{\"file_list\":[]}", "{\"file_list\":[]}"},
      {" {\"file_list\":[]} \n", "{\"file_list\":[]}"},
      {"{\"file_list\":[{\"filename\":\"a\",\"states\":[{\"time\":3.0,\"dur\":0,\"out\":[0,0,0],\"jmp\":[{\"d\":1,"
       "\"p\":1.0}],\"ext\":[\"sil\",0]},{\"time\":7.0,\"ext\":[]}]}]}",
       "{\"file_list\":[{\"filename\":\"a\",\"states\":[{\"time\":3.0,\"dur\":0,\"out\":[0,0,0],\"jmp\":[{\"d\":1,"
       "\"p\":1.0}],\"ext\":[\"sil\",0]},{\"time\":7.0,\"ext\":[]}]}]}"},
      // Unnamed members at every level move behind the named ones, sorted,
      // and the later of two equal keys wins.
      {"{\"speaker\":\"x\",\"file_list\":[{\"note\":1,\"states\":[{\"conf\":0.5,\"ext\":[],\"time\":1}],"
       "\"filename\":\"f\"}],\"b\":[1,1.0,1e2,{\"z\":1,\"a\":2}],\"speaker\":\"y\"}",
       "{\"file_list\":[{\"filename\":\"f\",\"states\":[{\"time\":1.0,\"ext\":[],\"conf\":0.5}],\"note\":1}],"
       "\"b\":[1,1.0,100.0,{\"a\":2,\"z\":1}],\"speaker\":\"y\"}"},
      {"{\"file_list\":[{\"filename\":\"q\\\"b\\\\t\\t\",\"states\":[]}]}",
       "{\"file_list\":[{\"filename\":\"q\\\"b\\\\t\\t\",\"states\":[]}]}"},
      {"{}", "error: missing field `file_list` at line 1 column 2"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{\"file_list\":[]}x", "error: trailing characters at line 1 column 17"},
      {"[]", "error: invalid type: sequence, expected struct SegmentationDocument at line 1 column 0"},
      {"{\"file_list\":[{\"states\":[]}]}", "error: missing field `filename` at line 1 column 27"},
      {"{\"file_list\":[{\"filename\":\"a\"}]}", "error: missing field `states` at line 1 column 30"},
      {"{\"file_list\":[{\"filename\":1,\"states\":[]}]}",
       "error: invalid type: integer `1`, expected a string at line 1 column 27"},
      {"{\"file_list\":[5]}", "error: invalid type: integer `5`, expected struct SegmentedFile at line 1 column 15"},
      {"{\"file_list\":{}}", "error: invalid type: map, expected a sequence at line 1 column 13"},
      {"{\"file_list\":[],\"file_list\":[]}", "error: duplicate field `file_list` at line 1 column 27"},
  };
  for (const auto& row : rows) EXPECT_EQ(document_round_trip(row.text), row.written) << row.text;
}

TEST(StateList, MembersFollowTheirRules) {
  // An empty state becomes time 0.0 with an empty ext. dur, out and jmp are left out when absent
  // or null, but empty out and jmp arrays are kept. Keys match after escape decoding, and case
  // matters, so Time stays an extra member. dur and the out entries must be non-negative integers
  // that fit u64, and 18446744073709551616, one past the largest, is read as a float and refused.
  const struct {
    const char* text;
    const char* written;
  } rows[] = {
      {"[]", "[]"},
      {" [ ] \r\n", "[]"},
      {"[{}]", "[{\"time\":0.0,\"ext\":[]}]"},
      {"[{\"time\":5}]", "[{\"time\":5.0,\"ext\":[]}]"},
      {"[{\"\\u0074ime\":5}]", "[{\"time\":5.0,\"ext\":[]}]"},
      {"[{\"Time\":5}]", "[{\"time\":0.0,\"ext\":[],\"Time\":5}]"},
      {"[{\"time\":18446744073709551615}]", "[{\"time\":1.8446744073709552e+19,\"ext\":[]}]"},
      {"[{\"dur\":null,\"out\":null,\"jmp\":null}]", "[{\"time\":0.0,\"ext\":[]}]"},
      {"[{\"out\":[],\"jmp\":[]}]", "[{\"time\":0.0,\"out\":[],\"jmp\":[],\"ext\":[]}]"},
      {"[{\"ext\":[1,1.0,1e2,-0,{\"b\":1,\"a\":{}}]}]", "[{\"time\":0.0,\"ext\":[1,1.0,100.0,-0.0,{\"a\":{},\"b\":1}]}]"},
      {"[{\"time\":null}]", "error: invalid type: null, expected f64 at line 1 column 13"},
      {"[{\"time\":\"1\"}]", "error: invalid type: string \"1\", expected f64 at line 1 column 12"},
      {"[{\"ext\":null}]", "error: invalid type: null, expected a sequence at line 1 column 12"},
      {"[{\"dur\":-1}]", "error: invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"[{\"dur\":2.0}]", "error: invalid type: floating point `2.0`, expected u64 at line 1 column 11"},
      {"[{\"dur\":\"2\"}]", "error: invalid type: string \"2\", expected u64 at line 1 column 11"},
      {"[{\"dur\":true}]", "error: invalid type: boolean `true`, expected u64 at line 1 column 12"},
      {"[{\"dur\":18446744073709551616}]",
       "error: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 28"},
      {"[{\"out\":[0,-3]}]", "error: invalid value: integer `-3`, expected u64 at line 1 column 13"},
      {"[{\"out\":{}}]", "error: invalid type: map, expected a sequence at line 1 column 8"},
      {"[{\"jmp\":5}]", "error: invalid type: integer `5`, expected a sequence at line 1 column 9"},
      {"[{\"time\":1,\"time\":2}]", "error: duplicate field `time` at line 1 column 17"},
      {"[{\"dur\":null,\"dur\":1}]", "error: duplicate field `dur` at line 1 column 18"},
      {"{}", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[[]]", "error: invalid type: sequence, expected struct State at line 1 column 1"},
      {"[]]", "error: trailing characters at line 1 column 3"},
  };
  // A duplicate key fails even when its first occurrence was null. time takes any number as a
  // double, so the largest u64 prints as 1.8446744073709552e+19.
  for (const auto& row : rows) EXPECT_EQ(states_round_trip(row.text), row.written) << row.text;
}

// NaN and the infinities are written as null, and the reader refuses null for time, so such a
// state cannot be read back from its own text.
TEST(StateList, TimesThatAreNotFiniteAreWrittenNull) {
  State state;
  state.time = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(labels::serialize_states({state}), "[{\"time\":null,\"ext\":[]}]");
  state.time = -std::numeric_limits<double>::infinity();
  const std::string text = labels::serialize_states({state});
  EXPECT_EQ(text, "[{\"time\":null,\"ext\":[]}]");
  EXPECT_EQ(labels::deserialize_states(text).error().message,
            "invalid type: null, expected f64 at line 1 column 13");
}

// A map of phones with `counts[i]` states each; state k of the i-th phone
// gets duration and emission state 10 * i + k in three streams.
labels::PhoneMap phones(std::initializer_list<std::pair<const char*, std::size_t>> counts) {
  labels::PhoneMap map;
  std::uint64_t i = 0;
  for (const auto& [name, count] : counts) {
    labels::Phone phone;
    for (std::uint64_t k = 0; k < count; ++k) {
      // Duration and all three emission states are 10 * i + k, which keeps the phones apart while
      // each has at most 10 states; state 1 of the second phone gets 11.
      phone.states.push_back({10 * i + k, {10 * i + k, 10 * i + k, 10 * i + k}, {}});
    }
    map.phone_map.emplace(name, std::move(phone));
    ++i;
  }
  return map;
}

std::vector<double> times(const std::vector<State>& states) {
  std::vector<double> out;
  for (const auto& state : states) out.push_back(state.time);
  return out;
}

// The jumps of every state, as written.
std::vector<std::string> jumps(const std::vector<State>& states) {
  std::vector<std::string> out;
  for (const auto& state : states) {
    std::string text;
    // Dereferences jmp, so every state that initial returns must carry a jump list, even an empty
    // one.
    json::write_values(text, *state.jmp);
    out.push_back(text);
  }
  return out;
}

TEST(InitialSegmentation, SpreadsStatesEvenlyOverTheFrames) {
  const auto map = phones({{"sil", 3}, {"a", 3}});
  auto states = segmentation::initial({"sil", "a", "sil"}, map, 90);
  ASSERT_TRUE(states);
  // 9 states over 90 frames: state k gets time (k + 1) * 10.
  EXPECT_EQ(times(*states), (std::vector<double>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  // State 4 is state 1 of "a", the phone with i = 1, so dur and out are 11 and ext holds the phone
  // name and the state's position.
  EXPECT_EQ(labels::serialize_states({(*states)[4]}),
            "[{\"time\":50.0,\"dur\":11,\"out\":[11,11,11],\"jmp\":[],\"ext\":[\"a\",1]}]");
  EXPECT_EQ((*states)[8].ext, (std::vector<json::Value>{json::Value("sil"), json::Value(std::uint64_t{2})}));

  const auto ten = phones({{"x", 10}});
  // 10 states over 25 frames fall at 2.5, 5, 7.5 and so on, and the half positions come out as 3,
  // 8, 13, 18 and 23.
  EXPECT_EQ(times(*segmentation::initial({"x"}, ten, 25)),
            (std::vector<double>{3, 5, 8, 10, 13, 15, 18, 20, 23, 25}));
  // Zero frames put every state at time 0, and no phones give no states.
  EXPECT_EQ(times(*segmentation::initial({"x"}, phones({{"x", 2}}), 0)), (std::vector<double>{0, 0}));
  EXPECT_TRUE(segmentation::initial({}, map, 10)->empty());
}

TEST(InitialSegmentation, AddsTheJumpsThatAttributesAskFor) {
  auto map = phones({{"sil", 3}, {"a", 3}, {"b", 4}, {"c", 1}, {"d", 2}});
  map.phone_map["a"].extra.emplace("pskip", json::Value(0.02));
  // pskip on "a" puts a jump on the last state of the previous phone, state 2 of sil, with delta
  // 4: the 3 states of "a" plus one.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "a"}, map, 60)),
            (std::vector<std::string>{"[]", "[]", "[{\"d\":4,\"p\":0.02}]", "[]", "[]", "[]"}));
  // On the first phone a skip has nowhere to start.
  EXPECT_EQ(jumps(*segmentation::initial({"a"}, map, 60)), (std::vector<std::string>{"[]", "[]", "[]"}));

  map.phone_map["b"].extra.emplace("topology", json::Value("type-b"));
  // type-b on the 4-state "b" adds jumps of delta 3 and 2 from its first two states, overall
  // states 3 and 4; with type-c both have delta 2. A lone implicit jump gets p 0.5.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "b"}, map, 70)),
            (std::vector<std::string>{"[]", "[]", "[]", "[{\"d\":3,\"p\":0.5}]", "[{\"d\":2,\"p\":0.5}]", "[]",
                                      "[]"}));
  map.phone_map["b"].extra.insert_or_assign("topology", json::Value("type-c"));
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "b"}, map, 70)),
            (std::vector<std::string>{"[]", "[]", "[]", "[{\"d\":2,\"p\":0.5}]", "[{\"d\":2,\"p\":0.5}]", "[]",
                                      "[]"}));
  map.phone_map["d"].extra.emplace("topology", json::Value("type-b"));
  map.phone_map["c"].extra.emplace("topology", json::Value("type-c"));
  // A two-state type-b phone and a one-state type-c phone add nothing.
  EXPECT_EQ(jumps(*segmentation::initial({"d", "c"}, map, 3)), (std::vector<std::string>{"[]", "[]", "[]"}));

  map.phone_map["a"].extra.erase("pskip");
  map.phone_map["a"].extra.emplace("topology", json::Value("skip-boundary"));
  // skip-boundary adds a delta-2 jump from the previous phone's last state and another from the
  // phone's second state; on the first phone only the second jump remains.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "a"}, map, 60)),
            (std::vector<std::string>{"[]", "[]", "[{\"d\":2,\"p\":0.5}]", "[]", "[{\"d\":2,\"p\":0.5}]", "[]"}));
  EXPECT_EQ(jumps(*segmentation::initial({"a"}, map, 60)),
            (std::vector<std::string>{"[]", "[{\"d\":2,\"p\":0.5}]", "[]"}));
  // Both jumps leave the previous phone's last state for a one-state phone.
  map.phone_map["c"].extra.insert_or_assign("topology", json::Value("skip-boundary"));
  // State 1 of "d" carries both jumps, each with p 0.25 instead of 0.5.
  EXPECT_EQ(jumps(*segmentation::initial({"d", "c"}, map, 3)),
            (std::vector<std::string>{"[]", "[{\"d\":2,\"p\":0.25},{\"d\":2,\"p\":0.25}]", "[]"}));

  // An unknown topology, or one that is not a text, adds nothing.
  map.phone_map["a"].extra.insert_or_assign("topology", json::Value("type-a"));
  map.phone_map["b"].extra.insert_or_assign("topology", json::Value(std::uint64_t{3}));
  // Ten states, one per frame, all without jumps.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "a", "b"}, map, 10)), std::vector<std::string>(10, "[]"));
}

TEST(InitialSegmentation, SharesWhatExplicitProbabilitiesLeave) {
  auto map = phones({{"sil", 3}, {"a", 3}});
  map.phone_map["a"].extra.emplace("pskip", json::Value(0.02));
  map.phone_map["a"].extra.emplace("topology", json::Value("skip-boundary"));
  // State 2 holds the skip of "a" (0.02) and the skip of its first state.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "a"}, map, 60))[2], "[{\"d\":4,\"p\":0.02},{\"d\":2,\"p\":0.245}]");

  // Phones without states still add their skips, with delta 1.
  auto empty = phones({{"sil", 3}, {"e", 0}, {"f", 0}});
  empty.phone_map["e"].extra.emplace("pskip", json::Value(0.7));
  empty.phone_map["f"].extra.emplace("pskip", json::Value(0.25));
  // Both stateless phones skip from state 2 of sil, the last state before them, with delta 0 + 1;
  // 0.7 + 0.25 stays under one.
  EXPECT_EQ(jumps(*segmentation::initial({"sil", "e", "f"}, empty, 9))[2], "[{\"d\":1,\"p\":0.7},{\"d\":1,\"p\":0.25}]");
  empty.phone_map["f"].extra.insert_or_assign("pskip", json::Value(0.6));
  // 0.7 + 0.6 = 1.3 on one state is refused.
  EXPECT_EQ(segmentation::initial({"sil", "e", "f"}, empty, 9).error().message,
            "explicit jump probabilities exceed one");
}

TEST(InitialSegmentation, FailuresInCheckOrder) {
  auto map = phones({{"sil", 3}, {"a", 3}});
  // Expects a failure and returns its message, or an empty string if the call succeeded.
  const auto message = [&](const std::vector<std::string>& phones, std::uint64_t frames) {
    auto states = segmentation::initial(phones, map, frames);
    EXPECT_FALSE(states);
    return states ? std::string() : states.error().message;
  };
  // The frame count of 2^31 is checked before any phone lookup, so the unknown zz is not reported.
  EXPECT_EQ(message({"zz"}, 2147483648), "frame count exceeds i32");
  EXPECT_EQ(message({"sil", "zz"}, 10), "phoneme zz is not defined in the phone map");
  // Values above one, below zero, text and null are all refused. The -0.0 and integer 1 below are
  // accepted, so both ends are in range and integers count as numbers.
  for (const auto& bad : {json::Value(1.5), json::Value(-0.1), json::Value("0.1"), json::Value()}) {
    map.phone_map["a"].extra.insert_or_assign("pskip", bad);
    EXPECT_EQ(message({"sil", "a"}, 10), "skip probability must be between zero and one");
  }
  map.phone_map["a"].extra.insert_or_assign("pskip", json::Value(-0.0));
  EXPECT_TRUE(segmentation::initial({"sil", "a"}, map, 10));
  map.phone_map["a"].extra.insert_or_assign("pskip", json::Value(std::uint64_t{1}));
  EXPECT_TRUE(segmentation::initial({"sil", "a"}, map, 10));
  map.phone_map["a"].states[1].out[2] = 2147483648;
  EXPECT_EQ(message({"sil", "a"}, 10), "state index exceeds i32");
  // Sets the out index back to 2^31 - 1, which is accepted, so the next failure comes from dur
  // alone.
  map.phone_map["a"].states[1].out[2] = 2147483647;
  map.phone_map["a"].states[0].dur = 2147483648;
  EXPECT_EQ(message({"sil", "a"}, 10), "state index exceeds i32");
}

TEST(FeatureFrameCount, WholeFramesOnly) {
  // The numbers fit a feature size in bytes and a frame size in 4-byte values: 480 / (40 * 4) = 3,
  // while 484 leaves 4 bytes over.
  EXPECT_EQ(*segmentation::feature_frame_count(480, 40), 3u);
  EXPECT_EQ(*segmentation::feature_frame_count(0, 1), 0u);
  EXPECT_EQ(segmentation::feature_frame_count(484, 40).error().message, "feature size does not match the frame size");
  // Frame sizes of 0 and 2^31 are both outside the accepted range.
  EXPECT_EQ(segmentation::feature_frame_count(480, 0).error().message, "frame size must be positive and fit i32");
  EXPECT_EQ(segmentation::feature_frame_count(0, 2147483648).error().message,
            "frame size must be positive and fit i32");
  // 3 bytes with frame size 1 fail as invalid data.
  EXPECT_EQ(segmentation::feature_frame_count(3, 1).error().kind, IoKind::invalid_data);
}

}  // namespace
}  // namespace talvo::toolkit
