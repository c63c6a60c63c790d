/*
 * Tests the MessagePack model codec from both sides. The writer primitives must emit the smallest
 * integer and array-header forms, and Decoder must read them back. write_model must reproduce two
 * fixed byte images of one small model, in encoding 0 (with variance floors) and encoding 1 (the
 * historical schema, floors all zero), and read_model must invert both. Malformed input is built
 * by splicing bytes into the current image with `with`. decode_error then checks that each failure
 * is invalid_data with an exact message, that the array-entry budget and truncation are handled,
 * and that any single-byte change never yields an unknown message. write_to dumps of observations
 * and segmentations must match fixed bytes and leave the buffer untouched when a check fails.
 */
#include "hsmm/src/serial.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::hsmm::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Used to show that the historical writer treats a NaN floor as nonzero and refuses it, while
// encoding 0 accepts it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// These messages are compared verbatim, so changing the decoder's text breaks these tests.
const char* const MARKER = "failed to read MessagePack marker";
const char* const DATA = "failed to read MessagePack data";
const char* const MISMATCH = "the type decoded isn't match with the expected one";
const char* const RANGE = "out of range integral type conversion attempted";
const char* const BUDGET = "model exceeds the array-entry decoding limit";
const char* const SCHEMA = "parameter array matches neither historical nor current schema";
const char* const NOT_POSITIVE = "mixture count and dimensions must be positive";

// The worked example: one stream, one mixture (K = 1, D = 2), one duration.
ModelParameters worked_model() {
  GaussianMixtureParameters mixture;
  mixture.weights = {1.0f};
  mixture.means = {0.5f, -1.0f};
  mixture.variances = {1.0f, 2.0f};
  mixture.variance_floors = {0.0f, 0.25f};
  mixture.dimensions = 2;
  ModelParameters model;
  model.streams.push_back(StreamParameters{{mixture}, 1.0f});
  model.durations.push_back(DurationParameters{3.0f, 1.5f, -1, 200, -1, 0.0f});
  return model;
}

// Tests address this image by byte offset, for splicing, for cut points and for the decoder
// position. Any change to the layout moves all of those offsets.
const Bytes WORKED_CURRENT = {
    0x92, 0x91, 0x92, 0xCA, 0x3F, 0x80, 0x00, 0x00, 0x91, 0x94, 0x01, 0x02, 0x91, 0xCA, 0x3F, 0x80, 0x00, 0x00,
    0x96, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0x3F, 0x80, 0x00, 0x00, 0xCA, 0x00, 0x00, 0x00, 0x00, 0xCA, 0xBF,
    0x80, 0x00, 0x00, 0xCA, 0x40, 0x00, 0x00, 0x00, 0xCA, 0x3E, 0x80, 0x00, 0x00, 0x91, 0x96, 0xCA, 0x40, 0x40,
    0x00, 0x00, 0xCA, 0x3F, 0xC0, 0x00, 0x00, 0xFF, 0xCC, 0xC8, 0xFF, 0xCA, 0x00, 0x00, 0x00, 0x00};

// The same with both floors 0 in the historical schema: no floor floats.
const Bytes WORKED_HISTORICAL = {
    0x92, 0x91, 0x92, 0xCA, 0x3F, 0x80, 0x00, 0x00, 0x91, 0x94, 0x01, 0x02, 0x91, 0xCA, 0x3F, 0x80,
    0x00, 0x00, 0x94, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0x3F, 0x80, 0x00, 0x00, 0xCA, 0xBF, 0x80,
    0x00, 0x00, 0xCA, 0x40, 0x00, 0x00, 0x00, 0x91, 0x96, 0xCA, 0x40, 0x40, 0x00, 0x00, 0xCA, 0x3F,
    0xC0, 0x00, 0x00, 0xFF, 0xCC, 0xC8, 0xFF, 0xCA, 0x00, 0x00, 0x00, 0x00};

// Zeroes every floor while keeping the count. The model can then be written in the historical
// schema, and it equals what reading that schema returns.
ModelParameters without_floors(ModelParameters model) {
  for (auto& stream : model.streams) {
    for (auto& mixture : stream.emissions) mixture.variance_floors.assign(mixture.variance_floors.size(), 0.0f);
  }
  return model;
}

// Returns "(decoded)" on success, so case tables can list accepted and rejected inputs in one
// column. It also expects every failure to be of kind invalid_data, without stopping the test.
std::string decode_error(const Bytes& bytes, std::size_t budget = DEFAULT_ARRAY_ENTRY_BUDGET) {
  auto model = read_model(bytes, budget);
  if (model.ok()) return "(decoded)";
  EXPECT_EQ(model.error().kind, IoKind::invalid_data);
  return model.error().message;
}

// Erases `removed` bytes at `at`, then inserts the replacement. Replacing one byte with three
// makes the input two bytes longer, which shifts every later offset.
Bytes with(Bytes bytes, std::size_t at, std::initializer_list<std::uint8_t> replacement, std::size_t removed) {
  bytes.erase(bytes.begin() + at, bytes.begin() + at + removed);
  bytes.insert(bytes.begin() + at, replacement);
  return bytes;
}

// --- writer pieces ---------------------------------------------------------

TEST(SerialWriter, IntegersInSmallestForm) {
  // The cases sit on each boundary between integer forms, on both signs. Each encoded form is also
  // read back by a Decoder created with budget 0.
  struct Case {
    std::int32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {200, {0xcc, 0xc8}},
      {255, {0xcc, 0xff}},
      {256, {0xcd, 0x01, 0x00}},
      {65535, {0xcd, 0xff, 0xff}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {70000, {0xce, 0x00, 0x01, 0x11, 0x70}},
      {2147483647, {0xce, 0x7f, 0xff, 0xff, 0xff}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {-2147483647 - 1, {0xd2, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Buffer buffer;
    integer(buffer, c.value);
    EXPECT_EQ(buffer, c.bytes) << c.value;
    // Every form reads back.
    Decoder decoder(buffer, 0);
    auto read = decoder.integer();
    ASSERT_TRUE(read.ok()) << c.value;
    EXPECT_EQ(*read, c.value);
  }
}

// Counts of 2^32 and above are refused. The byte already in the buffer must survive, so a refused
// header appends nothing.
TEST(SerialWriter, ArrayHeadersInSmallestForm) {
  struct Case {
    std::uint64_t n;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x90}},
      {15, {0x9f}},
      {16, {0xdc, 0x00, 0x10}},
      {65535, {0xdc, 0xff, 0xff}},
      {65536, {0xdd, 0x00, 0x01, 0x00, 0x00}},
      {4294967295u, {0xdd, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Buffer buffer;
    ASSERT_TRUE(array(buffer, c.n).ok()) << c.n;
    EXPECT_EQ(buffer, c.bytes) << c.n;
  }
  Buffer buffer{0x01};
  auto too_long = array(buffer, 4294967296u);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), IoError::invalid_data("array exceeds MessagePack limits"));
  EXPECT_EQ(buffer, Bytes{0x01});
}

// Both values are written as five-byte float items; nothing is shortened to an integer form.
TEST(SerialWriter, FloatsAlwaysAsFloat32) {
  Buffer buffer;
  float32(buffer, 1.0f);
  float32(buffer, -0.0f);
  EXPECT_EQ(buffer, (Bytes{0xca, 0x3f, 0x80, 0x00, 0x00, 0xca, 0x80, 0x00, 0x00, 0x00}));
}

// Sixteen is one past the largest short-header count in the header test above. Bytes 6 to 8 of the
// stream output are its mixture-array header.
TEST(SerialWriter, SixteenMixturesUseTheSixteenBitHeader) {
  StreamParameters stream;
  stream.emissions.assign(16, *GaussianMixtureParameters::create(1, 1));
  Buffer buffer;
  ASSERT_TRUE(write_stream(buffer, stream, false).ok());
  EXPECT_EQ(Bytes(buffer.begin() + 6, buffer.begin() + 9), (Bytes{0xdc, 0x00, 0x10}));
}

// --- whole models ----------------------------------------------------------

TEST(ModelCodec, WorkedExampleInBothSchemas) {
  // Reading encoding 0 recovers the model exactly. Reading encoding 1 gives the floorless model,
  // since that schema stores no floors.
  auto current = write_model(worked_model(), 0);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, WORKED_CURRENT);

  const auto floorless = without_floors(worked_model());
  auto historical = write_model(floorless, 1);
  ASSERT_TRUE(historical.ok());
  EXPECT_EQ(*historical, WORKED_HISTORICAL);

  auto back = read_model(WORKED_CURRENT, DEFAULT_ARRAY_ENTRY_BUDGET);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, worked_model());
  auto historical_back = read_model(WORKED_HISTORICAL, DEFAULT_ARRAY_ENTRY_BUDGET);
  ASSERT_TRUE(historical_back.ok()) << historical_back.error().message;
  EXPECT_EQ(*historical_back, floorless);
}

TEST(ModelCodec, EmptyModel) {
  // Both encodings write the same bytes for an empty model. A budget of 2 covers the two entries
  // of the outer array, so 1 fails.
  const Bytes empty = {0x92, 0x90, 0x90};
  for (std::uint32_t encoding : {0u, 1u}) {
    auto bytes = write_model(ModelParameters{}, encoding);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, empty);
  }
  auto back = read_model(empty, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ModelParameters{});
  EXPECT_EQ(decode_error(empty, 1), BUDGET);
}

TEST(ModelCodec, BudgetPassesAtExactSizeAndFailsOneBelow) {
  // The entry counts of the headers sum to exactly 24: model 2, streams 1, stream 2, mixtures 1,
  // mixture 4, weights 1, parameters 6, durations 1, duration 6.
  EXPECT_TRUE(read_model(WORKED_CURRENT, 24).ok());
  EXPECT_EQ(decode_error(WORKED_CURRENT, 23), BUDGET);
  // The last header charged is the duration element's: the durations header
  // itself (1) still fits with budget 23 - 6 + 1, the element (6) does not.
  Decoder decoder(WORKED_CURRENT, 23);
  auto failed = decoder.model();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(decoder.position(), 51u);  // just after the 0x96 of the duration
}

TEST(ModelCodec, WriterRefusals) {
  struct Case {
    const char* name;
    ModelParameters model;
    std::uint32_t encoding;
    IoError error;
  };
  // `floor_nan` starts from zero floors, so the NaN is its only nonzero floor. `bad_shape` is one
  // variance short.
  auto floor_nan = without_floors(worked_model());
  floor_nan.streams[0].emissions[0].variance_floors[1] = NaN;
  auto bad_shape = worked_model();
  bad_shape.streams[0].emissions[0].variances.pop_back();
  // Encoding 2 is reported even though the mixture is malformed, so the encoding is checked first.
  const Case cases[] = {
      {"encoding 2 before the mixtures", bad_shape, 2, IoError::invalid_input("invalid model encoding")},
      {"mixture check", bad_shape, 0,
       IoError::invalid_input("parameter lengths do not match dimensions")},
      {"historical floor 0.25", worked_model(), 1,
       IoError::invalid_input("historical schema cannot represent nonzero variance floors")},
      {"historical NaN floor", floor_nan, 1,
       IoError::invalid_input("historical schema cannot represent nonzero variance floors")},
  };
  for (const auto& c : cases) {
    auto bytes = write_model(c.model, c.encoding);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
  // A NaN floor is fine in the current schema, a -0.0 floor in both.
  EXPECT_TRUE(write_model(floor_nan, 0).ok());
  // -0.0 counts as a zero floor and produces exactly the floorless historical image.
  auto negative_zero = without_floors(worked_model());
  negative_zero.streams[0].emissions[0].variance_floors[0] = -0.0f;
  auto historical = write_model(negative_zero, 1);
  ASSERT_TRUE(historical.ok());
  EXPECT_EQ(*historical, WORKED_HISTORICAL);
}

// Writes one mixture with floors and one without into the same stream. The decoder must pick each
// mixture's schema from its own parameter array, which has length 6 or 4.
TEST(ModelCodec, SchemaIsDecidedPerMixture) {
  auto model = worked_model();
  auto second = without_floors(worked_model()).streams[0].emissions[0];
  second.means = {7.0f, 8.0f};
  model.streams[0].emissions.push_back(second);
  // The first mixture in the current schema, the second in the historical one.
  Buffer mixed{0x92, 0x91, 0x92};
  float32(mixed, 1.0f);
  mixed.push_back(0x92);
  Buffer first;
  ASSERT_TRUE(write_stream(first, StreamParameters{{model.streams[0].emissions[0]}, 1.0f}, false).ok());
  // The first 7 bytes of each single-mixture write_stream output are dropped, so only the mixture
  // itself is appended after the hand-written prefix.
  mixed.insert(mixed.end(), first.begin() + 7, first.end());
  Buffer later;
  ASSERT_TRUE(write_stream(later, StreamParameters{{second}, 1.0f}, true).ok());
  mixed.insert(mixed.end(), later.begin() + 7, later.end());
  mixed.push_back(0x91);
  write_duration(mixed, model.durations[0]);

  auto back = read_model(mixed, DEFAULT_ARRAY_ENTRY_BUDGET);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, model);
}

// read_model rejects any byte after the model. read_model_prefix stops after one model and returns
// the number of bytes it used. For two empty models back to back, it stops at 3.
TEST(ModelCodec, TrailingDataAndPrefix) {
  Bytes longer = WORKED_CURRENT;
  longer.push_back(0x00);
  EXPECT_EQ(decode_error(longer), "trailing data after object");

  auto prefix = read_model_prefix(longer, DEFAULT_ARRAY_ENTRY_BUDGET);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->position, WORKED_CURRENT.size());
  EXPECT_EQ(prefix->model, worked_model());

  const Bytes empty_then_more = {0x92, 0x90, 0x90, 0x92, 0x90, 0x90};
  auto first = read_model_prefix(empty_then_more, 2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->position, 3u);
}

// Each case changes one spot of the current image. Cases marked "(decoded)" show that a wider
// integer or header form is accepted when its value is the expected one. Out-of-range integers
// give RANGE, and non-integer items give MISMATCH.
TEST(ModelCodec, DecoderMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"model array of 3", with(WORKED_CURRENT, 0, {0x93}, 1), "expected array length 2, found 3"},
      {"fixed header in 16-bit form", with(WORKED_CURRENT, 0, {0xdc, 0x00, 0x02}, 1), "(decoded)"},
      {"model is a map", with(WORKED_CURRENT, 0, {0x82}, 1), MISMATCH},
      {"stream array of 3", with(WORKED_CURRENT, 2, {0x93}, 1), "expected array length 2, found 3"},
      {"mixture array of 5", with(WORKED_CURRENT, 9, {0x95}, 1), "expected array length 4, found 5"},
      {"K is 0", with(WORKED_CURRENT, 10, {0x00}, 1), NOT_POSITIVE},
      {"D is -1", with(WORKED_CURRENT, 11, {0xff}, 1), NOT_POSITIVE},
      {"D as 8-bit signed", with(WORKED_CURRENT, 11, {0xd0, 0x02}, 1), "(decoded)"},
      {"D as 64-bit unsigned", with(WORKED_CURRENT, 11, {0xcf, 0, 0, 0, 0, 0, 0, 0, 2}, 1), "(decoded)"},
      {"D as 64-bit negative", with(WORKED_CURRENT, 11, {0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, 1),
       NOT_POSITIVE},
      {"D beyond i32", with(WORKED_CURRENT, 11, {0xce, 0x80, 0x00, 0x00, 0x00}, 1), RANGE},
      {"D below i32", with(WORKED_CURRENT, 11, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}, 1), RANGE},
      {"D as float", with(WORKED_CURRENT, 11, {0xca, 0x40, 0, 0, 0}, 1), MISMATCH},
      {"weights of 3 for K = 1", with(WORKED_CURRENT, 12, {0x93}, 1), "expected array length 1, found 3"},
      {"parameters of 5", with(WORKED_CURRENT, 18, {0x95}, 1), SCHEMA},
      {"weight as float64", with(WORKED_CURRENT, 13, {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, 5), MISMATCH},
      {"weight as integer", with(WORKED_CURRENT, 13, {0x01}, 5), MISMATCH},
      {"duration array of 5", with(WORKED_CURRENT, 50, {0x95}, 1), "expected array length 6, found 5"},
      {"minimum 2147483648", with(WORKED_CURRENT, 61, {0xce, 0x80, 0x00, 0x00, 0x00}, 1), RANGE},
      {"cut inside a float", Bytes(WORKED_CURRENT.begin(), WORKED_CURRENT.begin() + 6), DATA},
      {"cut inside a 16-bit header", {0xdc, 0x00}, DATA},
      {"cut before the durations header", Bytes(WORKED_CURRENT.begin(), WORKED_CURRENT.begin() + 49), MARKER},
      {"nothing at all", {}, MARKER},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.message) << c.name;
}

// The K just decoded becomes the expected length of the weights header, so the message reports 2
// rather than a fixed value.
TEST(ModelCodec, DecodedKGivesWeightHeader) {
  // K = 2 with a weights array of 3: the mismatch names 2 and 3.
  Bytes bytes = {0x92, 0x91, 0x92, 0xca, 0x3f, 0x80, 0x00, 0x00, 0x91, 0x94, 0x02, 0x01, 0x93};
  EXPECT_EQ(decode_error(bytes), "expected array length 2, found 3");
}

// With the default budget, the budget check runs before the header length is compared with the
// expected length.
TEST(ModelCodec, OverlongHeaderFailsOnBudgetBeforeLength) {
  // A 32-bit header claiming 2^32 - 1 entries where 2 are expected.
  const Bytes bytes = {0xdd, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decode_error(bytes), BUDGET);
  // With an unbounded budget the length comparison decides, without claiming memory.
  EXPECT_EQ(decode_error(bytes, std::numeric_limits<std::size_t>::max()), "expected array length 2, found 4294967295");
}

// Each count is absurd, but the input then ends, so each case must fail on missing bytes. If the
// decoder reserved memory from the claimed counts, these cases would try to allocate huge arrays.
TEST(ModelCodec, AbsurdCountsUnderAnUnboundedBudgetClaimNothing) {
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"four billion streams", {0x92, 0xdd, 0xff, 0xff, 0xff, 0xff}, MARKER},
      {"four billion mixtures", {0x92, 0x91, 0x92, 0xca, 0, 0, 0, 0, 0xdd, 0xff, 0xff, 0xff, 0xff}, MARKER},
      {"four billion durations", {0x92, 0x90, 0xdd, 0xff, 0xff, 0xff, 0xff}, MARKER},
      {"largest mixture",
       {0x92, 0x91, 0x92, 0xca, 0, 0, 0, 0, 0x91, 0x94, 0xce, 0x7f, 0xff, 0xff, 0xff, 0xce, 0x7f, 0xff, 0xff, 0xff,
        0xdd, 0x7f, 0xff, 0xff, 0xff},
       MARKER},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes, unbounded), c.message) << c.name;
}

// Every strict prefix, including the empty one, must fail only for lack of bytes. The prefix
// reader must reject it too.
TEST(ModelCodec, EveryTruncationFailsCleanly) {
  for (std::size_t cut = 0; cut < WORKED_CURRENT.size(); ++cut) {
    const Bytes bytes(WORKED_CURRENT.begin(), WORKED_CURRENT.begin() + cut);
    const std::string message = decode_error(bytes);
    EXPECT_TRUE(message == MARKER || message == DATA) << "cut at " << cut << ": " << message;
    auto prefix = read_model_prefix(bytes, DEFAULT_ARRAY_ENTRY_BUDGET);
    EXPECT_FALSE(prefix.ok()) << "cut at " << cut;
  }
}

// Tries all 256 values at every offset. Each result must either decode or give one of the listed
// messages or a length mismatch.
TEST(ModelCodec, EverySingleByteChangeDecodesOrFailsWithAKnownMessage) {
  const std::set<std::string> known = {MARKER, DATA, MISMATCH, RANGE, BUDGET, SCHEMA, NOT_POSITIVE,
                                       "trailing data after object"};
  for (std::size_t at = 0; at < WORKED_CURRENT.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      Bytes bytes = WORKED_CURRENT;
      bytes[at] = static_cast<std::uint8_t>(value);
      auto model = read_model(bytes, DEFAULT_ARRAY_ENTRY_BUDGET);
      if (model.ok()) continue;
      const std::string& message = model.error().message;
      EXPECT_TRUE(known.contains(message) || message.starts_with("expected array length "))
          << "byte " << at << " = " << value << ": " << message;
    }
  }
}

// --- dumps -----------------------------------------------------------------

TEST(Dumps, ObservationBytes) {
  // Two frames of three values. The empty and 200-frame dumps check the zero-length values header
  // and the 16-bit-and-above form from the header test.
  ObservationData observation{{{{0, 1, 2, 3, 4, 5}, 3}}, 2};
  Buffer buffer;
  ASSERT_TRUE(write_to(observation, buffer).ok());
  EXPECT_EQ(buffer, (Bytes{0x93, 0x02, 0x91, 0x03, 0x91, 0x96, 0xCA, 0x00, 0x00, 0x00, 0x00, 0xCA,
                           0x3F, 0x80, 0x00, 0x00, 0xCA, 0x40, 0x00, 0x00, 0x00, 0xCA, 0x40, 0x40,
                           0x00, 0x00, 0xCA, 0x40, 0x80, 0x00, 0x00, 0xCA, 0x40, 0xA0, 0x00, 0x00}));

  const std::vector<std::size_t> thirteen{13};
  Buffer empty;
  ASSERT_TRUE(write_to(*ObservationData::create(0, thirteen), empty).ok());
  EXPECT_EQ(empty, (Bytes{0x93, 0x00, 0x91, 0x0D, 0x91, 0x90}));

  const std::vector<std::size_t> one{1};
  Buffer many;
  ASSERT_TRUE(write_to(*ObservationData::create(200, one), many).ok());
  EXPECT_EQ(Bytes(many.begin(), many.begin() + 7), (Bytes{0x93, 0xCC, 0xC8, 0x91, 0x01, 0x91, 0xDC}));
}

TEST(Dumps, SegmentationBytes) {
  // Two segments with one output-state row, and a skip of 2 before the final delta-1 jump of
  // segment 0.
  SegmentationData segmentation;
  segmentation.boundaries = {3, 5};
  segmentation.duration_states = {0, 1};
  segmentation.output_states = {{0, 1}};
  segmentation.outgoing = {{{2, 0.25f}, {1, 0.75f}}, {{1, 1.0f}}};
  Buffer buffer;
  ASSERT_TRUE(write_to(segmentation, buffer).ok());
  EXPECT_EQ(buffer, (Bytes{0x94, 0x92, 0x03, 0x05, 0x92, 0x00, 0x01, 0x91, 0x92, 0x00, 0x01,
                           0x92, 0x94, 0x02, 0xCA, 0x3E, 0x80, 0x00, 0x00, 0x01, 0xCA, 0x3F,
                           0x40, 0x00, 0x00, 0x92, 0x01, 0xCA, 0x3F, 0x80, 0x00, 0x00}));

  Buffer empty;
  ASSERT_TRUE(write_to(SegmentationData::create(0, 0), empty).ok());
  EXPECT_EQ(empty, (Bytes{0x94, 0x90, 0x90, 0x90, 0x90}));

  // A single segment with three jumps, including a negative delta. Only its header bytes and the
  // first delta are checked.
  auto three = SegmentationData::create(0, 1);
  three.outgoing[0] = {{-1, 0.1f}, {3, 0.2f}, {1, 0.7f}};
  Buffer jumps;
  ASSERT_TRUE(write_to(three, jumps).ok());
  EXPECT_EQ(Bytes(jumps.begin(), jumps.begin() + 8), (Bytes{0x94, 0x91, 0x00, 0x91, 0x00, 0x90, 0x91, 0x96}));
  EXPECT_EQ(jumps[8], 0xFF);  // delta -1
}

// Each record fails its check before anything is appended: no stream, 29 values where 10 frames of
// 3 need 30, two delta-1 jumps, or one duration state short. The two earlier bytes must remain.
TEST(Dumps, RecordFailingItsCheckWritesNothing) {
  const Bytes before = {0xAB, 0xCD};
  {
    Buffer buffer = before;
    auto written = write_to(ObservationData{{}, 10}, buffer);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), IoError::invalid_input("an observation requires at least one stream"));
    EXPECT_EQ(buffer, before);
  }
  {
    Buffer buffer = before;
    auto written = write_to(ObservationData{{{std::vector<float>(29), 3}}, 10}, buffer);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), IoError::invalid_input("observation storage does not match dimensions"));
    EXPECT_EQ(buffer, before);
  }
  {
    Buffer buffer = before;
    auto segmentation = SegmentationData::create(1, 1);
    segmentation.outgoing[0] = {{1, 0.5f}, {1, 0.5f}};
    auto written = write_to(segmentation, buffer);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(),
              IoError::invalid_input("outgoing jumps must terminate with a single delta-1 transition"));
    EXPECT_EQ(buffer, before);
  }
  {
    Buffer buffer = before;
    auto segmentation = SegmentationData::create(1, 2);
    segmentation.duration_states.pop_back();
    auto written = write_to(segmentation, buffer);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), IoError::invalid_input("segmentation arrays have inconsistent lengths"));
    EXPECT_EQ(buffer, before);
  }
}

}  // namespace
}  // namespace talvo::hsmm::serial
