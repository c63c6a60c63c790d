/*
 * Tests the phone-map JSON document, building a phone map from a plain phone list, and deriving a
 * model definition from a map. `round_trip` and `create_error` reduce each outcome to a string, so
 * the tables compare text. Serialized output has a fixed order, so equal maps always give
 * byte-equal text. Error rows pin both the messages and which check comes first.
 */
#include "toolkit/src/phonemap.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/src/memory.h"

namespace talvo::toolkit {
namespace {

using labels::PhoneMap;

// Parses and reserializes. A failure becomes "error: " plus the message, which includes line and
// column.
std::string round_trip(std::string_view text) {
  auto map = PhoneMap::deserialize(text);
  return map ? map->serialize() : "error: " + map.error().message;
}

// Output order: "phone_map" first, then other top-level keys sorted. Phones are sorted by name
// bytes, so "B" comes before "a" before "ab". Within a phone, "states" comes first; within a
// state, dur then out. Unknown keys are kept with their values. Duplicate field names are errors,
// but a repeated phone name is not.
TEST(PhoneMapDocument, ExamplesReadAndWriteBack) {
  const struct {
    const char* text;
    const char* written;
  } rows[] = {
      {"{\"phone_map\":{}}", "{\"phone_map\":{}}"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0,\"out\":[0,0,0]},{\"dur\":1,\"out\":[1,1,1]}],\"pskip\":0.02}}}",
       "{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0,\"out\":[0,0,0]},{\"dur\":1,\"out\":[1,1,1]}],\"pskip\":0.02}}}"},
      // Phones by name bytes, attributes after "states" in key order, the
      // later of two phones with one name wins.
      {"{\"z\":1,\"phone_map\":{\"ab\":{\"states\":[]},\"a\":{\"topology\":\"type-b\",\"pskip\":0.02,\"durfloor\":[1,2],"
       "\"durceil\":3,\"states\":[{\"note\":\"x\",\"out\":[0],\"dur\":0}]},\"B\":{\"states\":[],\"k\":null},"
       "\"B\":{\"states\":[]}},\"y\":{}}",
       "{\"phone_map\":{\"B\":{\"states\":[]},\"a\":{\"states\":[{\"dur\":0,\"out\":[0],\"note\":\"x\"}],\"durceil\":3,"
       "\"durfloor\":[1,2],\"pskip\":0.02,\"topology\":\"type-b\"},\"ab\":{\"states\":[]}},\"y\":{},\"z\":1}"},
      {"{\"phone_map\":{\"\":{\"states\":[]},\"q\\\"\":{\"states\":[],\"v\":[\"t\",3,0.02,{},null]}}}",
       "{\"phone_map\":{\"\":{\"states\":[]},\"q\\\"\":{\"states\":[],\"v\":[\"t\",3,0.02,{},null]}}}"},
      {"{}", "error: missing field `phone_map` at line 1 column 2"},
      {"[]", "error: invalid type: sequence, expected struct PhoneMap at line 1 column 0"},
      {"{\"phone_map\":[]}", "error: invalid type: sequence, expected a map at line 1 column 13"},
      {"{\"phone_map\":{\"a\":1}}", "error: invalid type: integer `1`, expected struct Phone at line 1 column 19"},
      {"{\"phone_map\":{\"a\":{}}}", "error: missing field `states` at line 1 column 20"},
      {"{\"phone_map\":{\"a\":{\"states\":[],\"states\":[]}}}", "error: duplicate field `states` at line 1 column 39"},
      {"{\"phone_map\":{\"a\":{\"states\":{}}}}", "error: invalid type: map, expected a sequence at line 1 column 28"},
      {"{\"phone_map\":{\"a\":{\"states\":[[]]}}}",
       "error: invalid type: sequence, expected struct PhoneState at line 1 column 29"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0}]}}}", "error: missing field `out` at line 1 column 38"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"out\":[0]}]}}}", "error: missing field `dur` at line 1 column 40"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":null,\"out\":[0]}]}}}",
       "error: invalid type: null, expected u64 at line 1 column 40"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0,\"out\":[0.5]}]}}}",
       "error: invalid type: floating point `0.5`, expected u64 at line 1 column 48"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":-2,\"out\":[]}]}}}",
       "error: invalid value: integer `-2`, expected u64 at line 1 column 38"},
      {"{\"phone_map\":{},\"phone_map\":{}}", "error: duplicate field `phone_map` at line 1 column 27"},
      {"{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0,\"dur\":0}]}}}",
       "error: duplicate field `dur` at line 1 column 43"},
  };
  for (const auto& row : rows) EXPECT_EQ(round_trip(row.text), row.written) << row.text;
}

// Reading from an already-built value has no text positions, so messages carry no "at line …
// column …" suffix.
TEST(PhoneMapDocument, ReadsFromAValueWithoutPositions) {
  json::Object phone{{"states", json::Value(json::Array{})}, {"pskip", json::Value(0.02)}};
  json::Object object{{"phone_map", json::Value(json::Object{{"sil", json::Value(phone)}})}};
  auto map = PhoneMap::deserialize_value(json::Value(object));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->serialize(), "{\"phone_map\":{\"sil\":{\"states\":[],\"pskip\":0.02}}}");
  EXPECT_EQ(PhoneMap::deserialize_value(json::Value(json::Object{})).error().message, "missing field `phone_map`");
  EXPECT_EQ(PhoneMap::deserialize_value(json::Value("x")).error().message,
            "invalid type: string \"x\", expected struct PhoneMap");
}

// Returns "created" on success so error rows and success rows share a single column.
std::string create_error(std::string_view text, phonemap::PhoneMapOptions options = {}) {
  auto map = phonemap::create(text, options);
  return map ? "created" : map.error().message;
}

// Each nonblank line names one phone. By default a phone has three states and three output
// streams. States are numbered consecutively in line order: sil 0 to 2, a 3 to 5, b 6 to 8. Each
// state's dur and every out entry equal that number. Output still lists phones sorted by name.
TEST(PhoneMapCreation, GivesPhonesFreshStatesInLineOrder) {
  auto map = phonemap::create("sil\na\r\nb", {});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->serialize(),
            "{\"phone_map\":{\"a\":{\"states\":[{\"dur\":3,\"out\":[3,3,3]},{\"dur\":4,\"out\":[4,4,4]},{\"dur\":5,"
            "\"out\":[5,5,5]}]},\"b\":{\"states\":[{\"dur\":6,\"out\":[6,6,6]},{\"dur\":7,\"out\":[7,7,7]},{\"dur\":8,"
            "\"out\":[8,8,8]}]},\"sil\":{\"states\":[{\"dur\":0,\"out\":[0,0,0]},{\"dur\":1,\"out\":[1,1,1]},{\"dur\":2,"
            "\"out\":[2,2,2]}]}}}");
  // ndurstate 9 is the total state count. There is one streamdef per stream, three here, each with
  // nstate 9, the given 13 dimensions, one mixture and weight 1.0. No duration attributes are
  // given, so dur_attr is empty.
  auto definition = phonemap::to_definition(*map, 13, 0.01);
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->serialize(),
            "{\"ndurstate\":9,\"streamdef\":[{\"nstate\":9,\"ndim\":13,\"nmix\":1,\"weight\":1.0},{\"nstate\":9,\"ndim\":"
            "13,\"nmix\":1,\"weight\":1.0},{\"nstate\":9,\"ndim\":13,\"nmix\":1,\"weight\":1.0}],\"dur_attr\":[]}");

  // Surrounding whitespace is trimmed and blank lines are skipped, so "b" is numbered first: it
  // gets 0, and "a" gets 3 to 5.
  auto reversed = phonemap::create("  b \t\n\n a\n", {});
  EXPECT_EQ(reversed->phone_map.at("b").states[0].dur, 0u);
  EXPECT_EQ(reversed->phone_map.at("a").states[2].out, (std::vector<std::uint64_t>{5, 5, 5}));
}

// The options set the topology, pskip 0.02 (weak_skips), one state per phone and two streams per
// state. After the phone name come name/value pairs: an unknown pair ("foo bar") is dropped, and a
// repeated durceil keeps the later 0.5. Values are written to three decimals, so 0.0625 becomes
// 0.063.
TEST(PhoneMapCreation, AttributesFromOptionsAndTheList) {
  phonemap::PhoneMapOptions options;
  options.topology = "type-b";
  options.weak_skips = true;
  options.states_per_phone = 1;
  options.streams = 2;
  auto map = phonemap::create("a durfloor 0.0625 foo bar durceil 1 durceil 0.5\nb durceil 2", options);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->serialize(),
            "{\"phone_map\":{\"a\":{\"states\":[{\"dur\":0,\"out\":[0,0]}],\"durceil\":[0.5],\"durfloor\":[0.063],"
            "\"pskip\":0.02,\"topology\":\"type-b\"},\"b\":{\"states\":[{\"dur\":1,\"out\":[1,1]}],\"durceil\":[2.0],"
            "\"pskip\":0.02,\"topology\":\"type-b\"}}}");

  // A phone-level durfloor of 0.1 is split over the default three states as 0.033 each. At hop
  // 0.01, 0.033 becomes 3.3 frames, which rounds up to a floor of 4.
  auto thirds = phonemap::create("a durfloor 0.1", {});
  EXPECT_EQ(json::to_text(thirds->phone_map.at("a").extra.at("durfloor")), "[0.033,0.033,0.033]");
  auto definition = phonemap::to_definition(*thirds, 1, 0.01);
  EXPECT_EQ(definition->serialize(),
            "{\"ndurstate\":3,\"streamdef\":[{\"nstate\":3,\"ndim\":1,\"nmix\":1,\"weight\":1.0},{\"nstate\":3,\"ndim\":1,"
            "\"nmix\":1,\"weight\":1.0},{\"nstate\":3,\"ndim\":1,\"nmix\":1,\"weight\":1.0}],\"dur_attr\":[{\"index\":0,"
            "\"floor\":4},{\"index\":1,\"floor\":4},{\"index\":2,\"floor\":4}]}");
}

// Counts are checked before the list is read. Within the list, the pairing check comes first, then
// duplicate names, so "a\na durfloor x" reports the duplicate and not the bad value. Unknown pairs
// are fine. A value must be a plain number: "x" and "1,5" fail and report their line. inf, nan and
// even 1e308 are refused as not finite.
TEST(PhoneMapCreation, FailuresInCheckOrder) {
  phonemap::PhoneMapOptions zero;
  zero.states_per_phone = 0;
  EXPECT_EQ(create_error("a b", zero), "state and stream counts must be positive and fit i32");
  phonemap::PhoneMapOptions wide;
  wide.streams = 2147483648;
  EXPECT_EQ(create_error("a b", wide), "state and stream counts must be positive and fit i32");
  EXPECT_EQ(create_error("a durfloor"), "phone attributes require name/value pairs at line 1");
  EXPECT_EQ(create_error("\na\nb c"), "phone attributes require name/value pairs at line 3");
  EXPECT_EQ(create_error("a foo bar"), "created");
  EXPECT_EQ(create_error("a\na durfloor x"), "duplicate phoneme a");
  EXPECT_EQ(create_error("a durfloor x"), "invalid durfloor at line 1");
  EXPECT_EQ(create_error("\na durceil 1,5"), "invalid durceil at line 2");
  EXPECT_EQ(create_error("a durfloor inf"), "duration constraints must be finite");
  EXPECT_EQ(create_error("a durceil 1e308"), "duration constraints must be finite");
  EXPECT_EQ(create_error("a durceil nan"), "duration constraints must be finite");
  // Counts that could never be held are refused before allocating.
  phonemap::PhoneMapOptions big;
  big.states_per_phone = 2147483647;
  // Only checked where that many states could not be held; elsewhere the allocation might succeed.
  if (!fits_in_memory(2147483647.0L, sizeof(labels::PhoneState))) {
    EXPECT_EQ(create_error("a", big), "phone allocation failed");
  }
  phonemap::PhoneMapOptions streams;
  streams.states_per_phone = 2147483647;
  streams.streams = 2147483647;
  // An empty list makes no phones, so even the largest counts allocate nothing and succeed.
  EXPECT_EQ(create_error("", streams), "created");
  streams.states_per_phone = 1 << 20;
  // 2^20 states each with 2147483647 streams cannot be allocated, and the failure is reported
  // rather than thrown.
  EXPECT_EQ(create_error("a", streams), "stream allocation failed");
}

// Both phones' single state has dur 0, so the two share duration state 0. Each contributes a
// one-element constraint list.
labels::PhoneMap shared_map(const char* first_attribute, json::Value first, const char* second_attribute,
                            json::Value second) {
  labels::PhoneMap map;
  map.phone_map["a"].states = {{0, {0}, {}}};
  map.phone_map["b"].states = {{0, {1}, {}}};
  map.phone_map["a"].extra.emplace(first_attribute, json::Value(json::Array{std::move(first)}));
  map.phone_map["b"].extra.emplace(second_attribute, json::Value(json::Array{std::move(second)}));
  return map;
}

// Hop is 1.0, so values are already frame counts. Shared ceilings keep the smaller value, except
// that a ceiling of 0 yields to the other (0 and 8 give 8); a -3 against 0 stays -3. Floors keep
// the larger value, rounded up: 2.5 and -0.5 give 3. A floor above a ceiling is a contradiction,
// but a ceiling of 0 never contradicts.
TEST(ModelDefinitionFromPhoneMap, SharedDurationStatesMergeTheirLimits) {
  const auto limits = [](labels::PhoneMap map) {
    auto definition = phonemap::to_definition(map, 2, 1.0);
    if (!definition) return definition.error().message;
    std::string out;
    for (const auto& c : definition->dur_attr) {
      out += "[" + std::to_string(c.index) + " " + (c.floor ? std::to_string(*c.floor) : "-") + " " +
             (c.ceil ? std::to_string(*c.ceil) : "-") + "]";
    }
    return out;
  };
  const auto d = [](double v) { return json::Value(v); };
  EXPECT_EQ(limits(shared_map("durceil", d(5), "durceil", d(8))), "[0 - 5]");
  EXPECT_EQ(limits(shared_map("durceil", d(0), "durceil", d(8))), "[0 - 8]");
  EXPECT_EQ(limits(shared_map("durceil", d(8), "durceil", d(0))), "[0 - 8]");
  EXPECT_EQ(limits(shared_map("durceil", d(0), "durceil", d(-3))), "[0 - -3]");
  EXPECT_EQ(limits(shared_map("durfloor", d(2), "durfloor", d(6))), "[0 6 -]");
  EXPECT_EQ(limits(shared_map("durfloor", d(6), "durceil", d(5))), "shared duration constraints contradict each other");
  EXPECT_EQ(limits(shared_map("durfloor", d(6), "durceil", d(0))), "[0 6 0]");
  EXPECT_EQ(limits(shared_map("durfloor", json::Value(std::int64_t{-2}), "durceil", json::Value(std::uint64_t{3}))),
            "[0 -2 3]");
  EXPECT_EQ(limits(shared_map("durfloor", d(2.5), "durfloor", d(-0.5))), "[0 3 -]");
}

// Dimensions and hop are checked first. An empty map is valid and yields no streams. Then come
// state values: the largest accepted dur or out is 2147483646. Each state needs at least one
// stream and the same stream count as the others. Then come the constraint lists: each must be an
// array no longer than the state count, with numeric entries that fit i32 after dividing by hop.
TEST(ModelDefinitionFromPhoneMap, FailuresInCheckOrder) {
  const auto message = [](const labels::PhoneMap& map, std::uint64_t dimensions = 2, double hop = 0.01) {
    auto definition = phonemap::to_definition(map, dimensions, hop);
    return definition ? "defined" : definition.error().message;
  };
  labels::PhoneMap map;
  map.phone_map["a"].states = {{0, {0, 0}, {}}, {1, {1, 1}, {}}};
  EXPECT_EQ(message(map), "defined");
  EXPECT_EQ(message(map, 0), "dimensions and hop must be finite and positive");
  EXPECT_EQ(message(map, 2147483648), "dimensions and hop must be finite and positive");
  EXPECT_EQ(message(map, 2, 0.0), "dimensions and hop must be finite and positive");
  EXPECT_EQ(message(map, 2, std::numeric_limits<double>::infinity()), "dimensions and hop must be finite and positive");
  EXPECT_EQ(message(labels::PhoneMap{}), "defined");
  EXPECT_EQ(phonemap::to_definition(labels::PhoneMap{}, 5, 0.01)->serialize(),
            "{\"ndurstate\":0,\"streamdef\":[],\"dur_attr\":[]}");

  auto bad = map;
  bad.phone_map["a"].states[1].dur = 2147483647;
  EXPECT_EQ(message(bad), "state index exceeds the legacy format");
  bad = map;
  bad.phone_map["a"].states[1].out[1] = 2147483647;
  EXPECT_EQ(message(bad), "state index exceeds the legacy format");
  bad.phone_map["a"].states[1].out[1] = 2147483646;
  EXPECT_EQ(message(bad), "defined");
  bad = map;
  bad.phone_map["a"].states[0].out.clear();
  EXPECT_EQ(message(bad), "phone states require output streams");
  bad = map;
  bad.phone_map["a"].states[1].out.push_back(0);
  EXPECT_EQ(message(bad), "inconsistent number of streams");

  const auto with = [&](const char* attribute, json::Value value) {
    auto changed = map;
    changed.phone_map["a"].extra.insert_or_assign(attribute, std::move(value));
    return message(changed);
  };
  EXPECT_EQ(with("durfloor", json::Value(0.1)), "durfloor requires an array");
  EXPECT_EQ(with("durceil", json::Value("x")), "durceil requires an array");
  EXPECT_EQ(with("durceil", json::Value(json::Array(3, json::Value(0.1)))),
            "duration constraint exceeds the phone state count");
  EXPECT_EQ(with("durceil", json::Value(json::Array{json::Value("1")})), "duration constraint must be numeric");
  // 21474836.48 / 0.01 is 2147483648, one past the i32 maximum. -21474836.48 gives -2147483648,
  // the i32 minimum, which fits, while -21474836.49 does not.
  EXPECT_EQ(with("durceil", json::Value(json::Array{json::Value(21474836.48)})), "duration constraint exceeds i32");
  EXPECT_EQ(with("durceil", json::Value(json::Array{json::Value(-21474836.49)})), "duration constraint exceeds i32");
  EXPECT_EQ(with("durceil", json::Value(json::Array{json::Value(-21474836.48)})), "defined");
  EXPECT_EQ(with("durfloor", json::Value(json::Array{})), "defined");
  // A shorter list constrains only the first states.
  auto shorter = map;
  shorter.phone_map["a"].extra.emplace("durfloor", json::Value(json::Array{json::Value(0.05)}));
  // 0.05 / 0.01 sets a floor of 5 on duration state 0, and the list's second state is left
  // unconstrained.
  EXPECT_EQ(phonemap::to_definition(shorter, 2, 0.01)->dur_attr,
            (std::vector<definition::DurationConstraint>{{0, 5, std::nullopt}}));
}

}  // namespace
}  // namespace talvo::toolkit
