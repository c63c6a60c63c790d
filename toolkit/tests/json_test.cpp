/*
 * Tests the JSON reader and writer: syntax errors with line and column positions, a nesting limit
 * of 128 levels, numbers that keep an unsigned, signed or floating kind, sorted object members,
 * minimal string escaping and string arrays. Random generators build values and segmentation
 * documents that must write, read and write again to the same text and an equal value. Cut and
 * corrupted documents go through every deserializer to show that each returns a value or an error.
 * Fixed seeds make each random run repeat.
 */
#include "toolkit/src/json.h"

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/src/definition.h"
#include "toolkit/src/phonemap.h"
#include "toolkit/src/segmentation.h"

namespace talvo::toolkit::json {
namespace {

// Reads any JSON value through the generic document entry point, whose callback fills the output
// from the reader; round_trip then writes the value back, or returns the message prefixed with
// "error: ".
Result<Value, Error> read_value(std::string_view text) {
  return read_document<Value>(text, [](Reader& reader, Value& out) { return reader.value(out); });
}

std::string round_trip(std::string_view text) {
  auto value = read_value(text);
  return value ? to_text(*value) : "error: " + value.error().message;
}

// Reads a state list, so the rows also check record rules such as rejecting duplicate fields;
// success returns "read".
std::string state_list_error(std::string_view text) {
  auto states = labels::deserialize_states(text);
  return states ? "read" : states.error().message;
}

// Depth 2, for example, gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, SyntaxMessagesWithPositions) {
  const struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[{", "EOF while parsing an object at line 1 column 2"},
      {"[{\"time", "EOF while parsing a string at line 1 column 7"},
      {"[{\"time\":", "EOF while parsing a value at line 1 column 9"},
      {"[{\"time\"}]", "expected `:` at line 1 column 9"},
      {"[{\"time\":1 \"dur\":1}]", "expected `,` or `}` at line 1 column 12"},
      {"[{} {}]", "expected `,` or `]` at line 1 column 5"},
      {"[{\"ext\":[1 2]}]", "expected `,` or `]` at line 1 column 12"},
      {"[{\"ext\":[?]}]", "expected value at line 1 column 10"},
      {"[{\"ext\":[nul]}]", "expected ident at line 1 column 13"},
      {"[{\"ext\":[tru", "EOF while parsing a value at line 1 column 12"},
      {"[{1:1}]", "key must be a string at line 1 column 3"},
      {"[{,}]", "key must be a string at line 1 column 3"},
      {"[{\"ext\":[\"\\x\"]}]", "invalid escape at line 1 column 12"},
      {"[{\"ext\":[\"\\u12g4\"]}]", "invalid escape at line 1 column 15"},
      {"[{\"ext\":[\"\\u12", "EOF while parsing a string at line 1 column 14"},
      {"[{\"ext\":[\"\\udc00\"]}]", "lone leading surrogate in hex escape at line 1 column 16"},
      {"[{\"ext\":[\"\\ud800\\u0041\"]}]", "lone leading surrogate in hex escape at line 1 column 22"},
      {"[{\"ext\":[\"\\ud800x\"]}]", "unexpected end of hex escape at line 1 column 17"},
      {"[{\"ext\":[\"\xff\"]}]", "invalid unicode code point at line 1 column 12"},
      {"[{\"ext\":[\"a\tb\"]}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"[{\"ext\":[\"a\nb\"]}]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[{\"ext\":[01]}]", "invalid number at line 1 column 11"},
      {"[{\"ext\":[1.]}]", "invalid number at line 1 column 12"},
      {"[{\"ext\":[1e+]}]", "invalid number at line 1 column 13"},
      {"[{\"ext\":[-]}]", "invalid number at line 1 column 11"},
      {"[{\"ext\":[-", "EOF while parsing a value at line 1 column 10"},
      {"[{\"ext\":[1e999]}]", "number out of range at line 1 column 14"},
      {"[{\"ext\":[1,]}]", "trailing comma at line 1 column 12"},
      {"[{\"time\":1,}]", "trailing comma at line 1 column 12"},
      {"[{},]", "trailing comma at line 1 column 5"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"[]\n\n  ]", "trailing characters at line 3 column 3"},
      {"[{\"time\":1,\n \"time\":2}]", "duplicate field `time` at line 2 column 7"},
      {"[{\"time\":1,\"time\" :2}]", "duplicate field `time` at line 1 column 18"},
  };
  for (const auto& row : rows) EXPECT_EQ(state_list_error(row.text), row.message) << row.text;
  // Trailing whitespace made of spaces, CR, LF and tab is accepted after the value.
  EXPECT_EQ(state_list_error("[] \r\n\t "), "read");
}

TEST(JsonReader, NestingStopsAt128Levels) {
  EXPECT_EQ(round_trip(nested_arrays(127)), nested_arrays(127));
  // 127 nested arrays read back, while opening the 128th fails at its own bracket, column 128,
  // even when the text ends right there.
  EXPECT_EQ(round_trip(nested_arrays(128)), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(round_trip(std::string(128, '[')), "error: recursion limit exceeded at line 1 column 128");
  // Records count as levels: list, state and "ext" hold three of them.
  const auto in_ext = [](int inner) { return "[{\"ext\":" + nested_arrays(inner + 1) + "}]"; };
  EXPECT_EQ(state_list_error(in_ext(124)), "read");
  // The 8 characters of [{"ext": come before the arrays, so in_ext(125) puts 126 arrays under two
  // record levels and fails at column 8 + 126 = 134, while in_ext(124) stays at 127 levels.
  EXPECT_EQ(state_list_error(in_ext(125)), "recursion limit exceeded at line 1 column 134");
  // Far deeper texts fail the same way without exhausting the stack.
  EXPECT_EQ(round_trip(std::string(1000000, '[')), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  // Each {"a": is five characters, so the 128th object opens at column 127 * 5 + 1 = 636.
  EXPECT_EQ(round_trip(objects), "error: recursion limit exceeded at line 1 column 636");
}

TEST(JsonValue, NumbersKeepTheirKind) {
  const struct {
    const char* text;
    const char* written;
  } rows[] = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"-5", "-5"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"2.5E-7", "2.5e-7"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  // Integers without fraction or exponent keep an exact kind while they fit uint64 or int64 and
  // become doubles beyond that; -0 becomes the double -0.0, 1e-400 underflows to 0.0, and doubles
  // are written with ".0" or an exponent so they read back as doubles.
  for (const auto& row : rows) EXPECT_EQ(round_trip(row.text), row.written) << row.text;
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(read_value("7")->data));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(read_value("-7")->data));
  EXPECT_TRUE(std::holds_alternative<double>(read_value("7.0")->data));
}

TEST(JsonValue, ObjectsAreSortedAndTheLaterMemberWins) {
  EXPECT_EQ(round_trip(" { \"b\" : 1 , \"a\" : [ true , false , null ] , \"b\" : 2 } "),
            "{\"a\":[true,false,null],\"b\":2}");
  // Keys sort by their bytes, so "B" comes before "a", "a" before "ab", and the two-byte é after
  // all ASCII keys.
  EXPECT_EQ(round_trip("{\"ab\":1,\"B\":2,\"a\":3,\"\xc3\xa9\":4}"), "{\"B\":2,\"a\":3,\"ab\":1,\"\xc3\xa9\":4}");
  EXPECT_EQ(round_trip("{\"\\u0061\":1,\"a\":2}"), "{\"a\":2}");
}

TEST(JsonValue, TextsEscapeOnlyWhatTheyMust) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  std::string out;
  write_string(out, all_controls + "\"\\/\x7f\xc3\xa9");
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
  EXPECT_EQ(round_trip(out), out);
  // A surrogate pair decodes to one four-byte UTF-8 character, the escaped slash is written plain,
  // and the decoded NUL is escaped again on output.
  EXPECT_EQ(round_trip("\"\\/\\ud83d\\ude00\\u00e9\\u0000\""), "\"/\xf0\x9f\x98\x80\xc3\xa9\\u0000\"");
}

TEST(JsonValue, ArraysOfStrings) {
  EXPECT_EQ(*read_strings(" [\"sil\", \"a b\"] "), (std::vector<std::string>{"sil", "a b"}));
  EXPECT_EQ(write_strings({"sil", "a\"b"}), "[\"sil\",\"a\\\"b\"]");
  EXPECT_EQ(read_strings("[1]").error().message, "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(read_strings("{}").error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

// Random values: arbitrary nesting, keys and texts with control and
// non-ASCII characters, numbers of every kind including float edge cases.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : random_(seed) {}

  // From depth 12 on, only the scalar kinds 0 to 5 are drawn, so containers nest at most 12 deep,
  // well under the reader's 128-level limit.
  Value value(int depth) {
    const int kind = static_cast<int>(random_() % (depth >= 12 ? 6 : 8));
    switch (kind) {
      case 0: return Value();
      case 1: return Value(random_() % 2 == 0);
      // Shifting right by 0 to 63 bits spreads the unsigned values over every magnitude, from 0 up
      // to the full 64-bit range.
      case 2: return Value(static_cast<std::uint64_t>(random_() >> (random_() % 64)));
      // A shift of 1 to 63 bits keeps the subtrahend within int64, giving values from -1 down to
      // -1 - (2^63 - 1), the int64 minimum, so every draw is negative and stays signed.
      case 3: return Value(-1 - static_cast<std::int64_t>(random_() >> (1 + random_() % 63)));
      case 4: return Value(number());
      case 5: return Value(text());
      case 6: {
        Array array(random_() % 5);
        for (auto& element : array) element = value(depth + 1);
        return Value(std::move(array));
      }
      default: {
        Object object;
        // Random keys may repeat, and insert_or_assign then replaces the member, so an object can
        // hold fewer members than were drawn.
        for (std::size_t i = random_() % 5; i > 0; --i) object.insert_or_assign(text(), value(depth + 1));
        return Value(std::move(object));
      }
    }
  }

  // One draw in three takes an edge value, such as a signed zero, the smallest subnormal or the
  // largest finite double; otherwise any bit pattern is used, redrawn while it is infinite or NaN,
  // neither of which JSON text can hold.
  double number() {
    static constexpr double edges[] = {0.0, -0.0, 1e-5, 9.999999999999999e-6, 1e16, 9999999999999998.0, 5e-324,
                                       1.7976931348623157e308, -2.2250738585072014e-308, 0.1, 1.0, -1.5};
    if (random_() % 3 == 0) return edges[random_() % std::size(edges)];
    double d = 0.0;
    do d = std::bit_cast<double>(random_());
    while (!std::isfinite(d));
    return d;
  }

  std::string text() {
    // The pieces cover characters that need escapes, DEL, two- to four-byte UTF-8 and the field
    // name "time"; the empty piece lets a text come out shorter than its piece count.
    static const char* pieces[] = {"a", "B", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "time", ""};
    std::string out;
    for (std::size_t i = random_() % 6; i > 0; --i) out += pieces[random_() % std::size(pieces)];
    return out;
  }

 private:
  std::mt19937_64 random_;
};

TEST(JsonValue, RandomValuesSurviveWriteReadWrite) {
  RandomValues values(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Value value = values.value(0);
    const std::string text = to_text(value);
    auto read = read_value(text);
    ASSERT_TRUE(read) << read.error().message << "\n" << text;
    // Both the rewritten text and the read value must match, so a written form that lost
    // information fails even when it rewrites identically.
    EXPECT_EQ(to_text(*read), text);
    EXPECT_EQ(*read, value) << text;
  }
}

TEST(JsonValue, RandomDocumentsSurviveWriteReadWrite) {
  RandomValues values(99);
  std::mt19937_64 random(5);
  for (int i = 0; i < 300; ++i) {
    labels::SegmentationDocument document;
    for (std::size_t f = random() % 3; f > 0; --f) {
      labels::SegmentedFile file;
      file.filename = values.text() + "file";
      for (std::size_t s = random() % 4; s > 0; --s) {
        labels::State state;
        // The time takes arbitrary bit patterns, with non-finite ones replaced by 3.0, since only
        // finite numbers can be written.
        state.time = std::bit_cast<double>(random());
        if (!std::isfinite(state.time)) state.time = 3.0;
        if (random() % 2) state.dur = random();
        if (random() % 2) state.out = std::vector<std::uint64_t>{random(), 0};
        if (random() % 2) state.jmp = std::vector<Value>{values.value(0)};
        for (std::size_t e = random() % 3; e > 0; --e) state.ext.push_back(values.value(0));
        // Unknown keys go into extra at the document, file and state levels and must come back
        // unchanged.
        if (random() % 2) state.extra.insert_or_assign("zz", values.value(0));
        file.states.push_back(std::move(state));
      }
      if (random() % 2) file.extra.insert_or_assign("note", values.value(0));
      document.file_list.push_back(std::move(file));
    }
    if (random() % 2) document.extra.insert_or_assign("a", values.value(0));
    const std::string text = document.serialize();
    auto read = labels::SegmentationDocument::deserialize(text);
    ASSERT_TRUE(read) << read.error().message << "\n" << text;
    EXPECT_EQ(read->serialize(), text);
    EXPECT_EQ(*read, document);
  }
}

// Whatever the text, every reader returns a value or an error; the
// sanitizers catch any read out of bounds.
TEST(JsonReader, CutAndCorruptedDocumentsFailCleanly) {
  const std::string samples[] = {
      R"({"file_list":[{"filename":"a\"\u00e9\ud83d\ude00","states":[{"time":1.5e3,"dur":0,"out":[0,1],"jmp":[{"d":1,"p":0.5}],"ext":["sil",0],"x":[null,true,false,-0,{}]}]}],"z":1})",
      R"({"phone_map":{"a":{"states":[{"dur":0,"out":[0,0,0],"n":1}],"pskip":0.02,"durfloor":[0.1,-1e-9]}},"x":"y"})",
      R"([6,[[6,13,1,1.0],{"nstate":1,"ndim":2,"nmix":3,"weight":0.5,"c":[]}],[{"index":0,"floor":3},[2,null,40]]])",
  };
  const auto read_all = [](std::string_view text) {
    (void)labels::SegmentationDocument::deserialize(text);
    (void)labels::deserialize_states(text);
    (void)labels::PhoneMap::deserialize(text);
    (void)definition::ModelDefinition::deserialize(text);
    (void)read_value(text);
  };
  std::mt19937_64 random(11);
  // The noise holds structural, escape and number characters, literal letters, the byte 0xff,
  // which is invalid UTF-8, and a control byte; sizeof noise - 1 leaves out the terminating NUL.
  const char noise[] = "{}[],:\"\\u0123456789-+.eE ntf\xff\x01";
  for (const auto& sample : samples) {
    // Cuts run from the empty prefix to the whole sample inclusive.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      // A cut copy on the heap, so a read past its end is caught.
      const std::string prefix = sample.substr(0, cut);
      read_all(prefix);
      std::string changed = sample;
      // When cut equals the sample size, the modulo wraps to byte 0, so positions 1 to size - 1
      // are each corrupted once and position 0 twice.
      changed[cut % sample.size()] = noise[random() % (sizeof noise - 1)];
      read_all(changed);
    }
  }
}

}  // namespace
}  // namespace talvo::toolkit::json
