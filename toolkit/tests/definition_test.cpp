/*
 * Tests the model definition document and the building of a zero-initialised model from it.
 * ModelDefinition::deserialize accepts either an object with named fields, ignoring unknown ones,
 * or a positional array form. serialize writes the object form with defaults filled in. round_trip
 * joins the two, so each table row checks one input against its rewritten text or its error
 * message. build turns a definition into per-stream emission mixtures and per-duration-state
 * parameters. The later tests fix how build merges constraints, the order of its validation checks
 * and its refusal of sizes that cannot be allocated.
 */
#include "toolkit/src/definition.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace talvo::toolkit::definition {
namespace {

// Returns the reserialised text, or the error message prefixed with "error: ", so that successes
// and failures compare against one column of strings.
std::string round_trip(std::string_view text) {
  auto definition = ModelDefinition::deserialize(text);
  return definition ? definition->serialize() : "error: " + definition.error().message;
}

// Canonical output for two duration states and one 13-dimensional stream. It shows the defaults
// that inputs omitting them receive: nmix 1, weight 1.0 and an empty dur_attr list.
constexpr const char* two_by_thirteen =
    "{\"ndurstate\":2,\"streamdef\":[{\"nstate\":2,\"ndim\":13,\"nmix\":1,\"weight\":1.0}],\"dur_attr\":[]}";

// Array forms are positional: [ndurstate, streamdef, dur_attr], streams as [nstate, ndim, nmix,
// weight] and constraints as [index, floor, ceil]. Later positions may be omitted, so [2,13] is a
// valid stream but [3] is not. A null floor or ceil means absent. A weight of 1e40 overflows float
// and is written as null, while 16777217 rounds to 16777216.0. Errors give the column where
// parsing stopped; for example, a fourth top-level element fails at column 34.
TEST(ModelDefinitionDocument, ObjectAndArrayForms) {
  const struct {
    const char* text;
    const char* written;
  } rows[] = {
      {"{\"ndurstate\":6,\"streamdef\":[{\"nstate\":6,\"ndim\":13,\"nmix\":1,\"weight\":1.0}],\"dur_attr\":[{\"index\":0,"
       "\"floor\":3},{\"index\":2,\"ceil\":40}]}",
       "{\"ndurstate\":6,\"streamdef\":[{\"nstate\":6,\"ndim\":13,\"nmix\":1,\"weight\":1.0}],\"dur_attr\":[{\"index\":0,"
       "\"floor\":3},{\"index\":2,\"ceil\":40}]}"},
      {"{\"ndurstate\":2,\"streamdef\":[{\"nstate\":2,\"ndim\":13}]}", two_by_thirteen},
      {"[2,[[2,13]]]", two_by_thirteen},
      {" [2, [[2, 13, 1, 1]], []] ", two_by_thirteen},
      {"{\"comment\":[1,{\"x\":2}],\"streamdef\":[{\"ndim\":13,\"comment\":\"a\",\"nstate\":2}],\"ndurstate\":2}",
       two_by_thirteen},
      {"[1,[],[{\"index\":0,\"floor\":null}],[0]]",
       "error: trailing characters at line 1 column 34"},
      {"[1,[],[{\"index\":0,\"floor\":null},[0],[4,null,9],[5,-1]]]",
       "{\"ndurstate\":1,\"streamdef\":[],\"dur_attr\":[{\"index\":0},{\"index\":0},{\"index\":4,\"ceil\":9},{\"index\":5,"
       "\"floor\":-1}]}"},
      {"[0,[[0,1,0,0.1]],[[0,2147483647,-2147483648]]]",
       "{\"ndurstate\":0,\"streamdef\":[{\"nstate\":0,\"ndim\":1,\"nmix\":0,\"weight\":0.1}],\"dur_attr\":[{\"index\":0,"
       "\"floor\":2147483647,\"ceil\":-2147483648}]}"},
      {"[1,[[1,1,1,1e40],[1,1,1,-0.0],[1,1,1,16777217]]]",
       "{\"ndurstate\":1,\"streamdef\":[{\"nstate\":1,\"ndim\":1,\"nmix\":1,\"weight\":null},{\"nstate\":1,\"ndim\":1,"
       "\"nmix\":1,\"weight\":-0.0},{\"nstate\":1,\"ndim\":1,\"nmix\":1,\"weight\":16777216.0}],\"dur_attr\":[]}"},
      {"{\"streamdef\":[]}", "error: missing field `ndurstate` at line 1 column 16"},
      {"{\"ndurstate\":1}", "error: missing field `streamdef` at line 1 column 15"},
      {"{\"ndurstate\":1,\"streamdef\":[{\"ndim\":3}]}", "error: missing field `nstate` at line 1 column 38"},
      {"{\"ndurstate\":1,\"streamdef\":[{\"nstate\":3}]}", "error: missing field `ndim` at line 1 column 40"},
      {"[1,[],[{\"floor\":3}]]", "error: missing field `index` at line 1 column 18"},
      {"[1,[[3]]]", "error: invalid length 1, expected struct StreamDefinition with 4 elements at line 1 column 7"},
      {"[1,[[3,13,2,0.5,9]]]", "error: trailing characters at line 1 column 17"},
      {"[1,[[3,13,2,0.5,]]]", "error: trailing comma at line 1 column 17"},
      {"[1,[],[[]]]", "error: invalid length 0, expected struct DurationConstraint with 3 elements at line 1 column 9"},
      {"[1]", "error: invalid length 1, expected struct ModelDefinition with 3 elements at line 1 column 3"},
      {"\"x\"", "error: invalid type: string \"x\", expected struct ModelDefinition at line 1 column 3"},
      {"[1,[5]]", "error: invalid type: integer `5`, expected struct StreamDefinition at line 1 column 5"},
      {"[1,[],[true]]", "error: invalid type: boolean `true`, expected struct DurationConstraint at line 1 column 11"},
      {"[1,{}]", "error: invalid type: map, expected a sequence at line 1 column 3"},
      {"[-1,[]]", "error: invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.5,[]]", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"[1,[],[[0,2147483648]]]", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {"[1,[],[[0,-2147483649]]]", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 21"},
      {"[1,[],[[0,1.0]]]", "error: invalid type: floating point `1.0`, expected i32 at line 1 column 13"},
      {"[1,[[1,1,1,null]]]", "error: invalid type: null, expected f32 at line 1 column 15"},
      {"{\"ndurstate\":1,\"ndurstate\":1}", "error: duplicate field `ndurstate` at line 1 column 26"},
      {"[1,[],[{\"index\":0,\"ceil\":null,\"ceil\":2}]]", "error: duplicate field `ceil` at line 1 column 36"},
  };
  // Each row is parsed and rewritten independently, and the input text labels any failure.
  for (const auto& row : rows) EXPECT_EQ(round_trip(row.text), row.written) << row.text;
  // The weight is stored as a float, so it must match 0.1f bit for bit rather than the double 0.1.
  auto weight = ModelDefinition::deserialize("[1,[[1,1,1,0.1]]]");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(weight->streamdef[0].weight), std::bit_cast<std::uint32_t>(0.1f));
}

// Wraps one stream and optional constraints in a definition with the given duration-state count.
ModelDefinition simple(std::uint64_t durations, StreamDefinition stream, std::vector<DurationConstraint> limits = {}) {
  return ModelDefinition{durations, {stream}, std::move(limits)};
}

// A built model has one mixture per emission state. Each mixture has nmix equal weights and zeroed
// means, variances and floors of ndim entries. Every duration state receives the same default
// parameters.
TEST(ModelBuilding, MakesTheZeroModelOfTheShape) {
  auto model = simple(2, {3, 2, 1, 1.0f}).build();
  ASSERT_TRUE(model);
  ASSERT_EQ(model->streams.size(), 1u);
  ASSERT_EQ(model->streams[0].emissions.size(), 3u);
  for (const auto& mixture : model->streams[0].emissions) {
    EXPECT_EQ(mixture.weights, std::vector<float>{1.0f});
    EXPECT_EQ(mixture.means, std::vector<float>(2, 0.0f));
    EXPECT_EQ(mixture.variances, std::vector<float>(2, 0.0f));
    EXPECT_EQ(mixture.variance_floors, std::vector<float>(2, 0.0f));
    EXPECT_EQ(mixture.dimensions, 2u);
  }
  EXPECT_EQ(model->durations, std::vector<hsmm::DurationParameters>(2, {0.0f, 0.0f, -1, -1, -1, 0.0f}));

  // With nmix 3 each weight is 1/3 rounded to float, and the means hold nmix × ndim = 3 × 4 = 12
  // values. The stream weight is copied through, keeping the sign of -0.0.
  auto three = ModelDefinition{1, {{2, 4, 3, -0.0f}, {1, 1, 1, 2.5f}}, {}}.build();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->streams[0].emissions[1].weights, std::vector<float>(3, 0.33333334f));
  EXPECT_EQ(three->streams[0].emissions[1].means.size(), 12u);
  EXPECT_TRUE(std::signbit(three->streams[0].weight));
  EXPECT_EQ(three->streams[1].weight, 2.5f);
}

// A constraint names a duration state by index. Its floor sets that state's minimum and its ceil
// sets the maximum, and an absent side leaves -1. Constraints on the same index merge field by
// field, so {0,2,none} followed by {0,none,9} gives (2, 9). For a repeated floor the later value
// wins: floors of 2 and then 4 leave 4. Negative values are stored as given.
TEST(ModelBuilding, ConstraintsSetMinimumAndMaximum) {
  // Builds a three-state model with the given constraints and returns each state's (minimum,
  // maximum) pair.
  const auto durations = [](std::vector<DurationConstraint> limits) {
    auto model = simple(3, {1, 1, 1, 1.0f}, std::move(limits)).build();
    std::vector<std::pair<int, int>> out;
    for (const auto& d : model->durations) out.emplace_back(d.minimum, d.maximum);
    return out;
  };
  using Pairs = std::vector<std::pair<int, int>>;
  EXPECT_EQ(durations({{0, 5, 0}}), (Pairs{{5, 0}, {-1, -1}, {-1, -1}}));
  EXPECT_EQ(durations({{1, std::nullopt, 7}}), (Pairs{{-1, -1}, {-1, 7}, {-1, -1}}));
  EXPECT_EQ(durations({{0, 2, std::nullopt}, {0, std::nullopt, 9}}), (Pairs{{2, 9}, {-1, -1}, {-1, -1}}));
  EXPECT_EQ(durations({{2, 2, std::nullopt}, {2, 4, std::nullopt}}), (Pairs{{-1, -1}, {-1, -1}, {4, -1}}));
  EXPECT_EQ(durations({{2, -3, -4}}), (Pairs{{-1, -1}, {-1, -1}, {-3, -4}}));
}

// Each row breaks one check while keeping every earlier one satisfied, which fixes the order of
// the checks. The order is: the duration count, the presence of a stream, the constraint index and
// bounds, then for each stream its emission count, weight, mixture and dimension sizes, and
// finally the allocation size. Rows that pair the bad stream with a bad constraint show the
// constraint error is reported first.
TEST(ModelBuilding, FailuresInCheckOrder) {
  // Returns "built" on success or the error text, so each row compares against one string.
  const auto message = [](const ModelDefinition& definition) {
    auto model = definition.build();
    return model ? "built" : std::string(model.error().message);
  };
  const StreamDefinition good{1, 1, 1, 1.0f};
  const StreamDefinition bad{0, 1, 1, 1.0f};
  // 2147483648 is one past the largest i32, so a count of zero and a count of 2^31 give the same
  // message.
  EXPECT_EQ(message(simple(0, good)), "duration state count must be positive and fit i32");
  EXPECT_EQ(message(simple(2147483648, good)), "duration state count must be positive and fit i32");
  EXPECT_EQ(message(ModelDefinition{1, {}, {}}), "model requires at least one stream");
  EXPECT_EQ(message(simple(2, bad, {{2, std::nullopt, std::nullopt}})), "duration constraint index is out of range");
  EXPECT_EQ(message(simple(2, bad, {{0, 5, 3}})), "duration minimum exceeds maximum");
  EXPECT_EQ(message(simple(2, bad, {{0, 5, 0}})), "emission state count must be positive and fit i32");
  EXPECT_EQ(message(simple(1, {2147483648, 1, 1, 1.0f})), "emission state count must be positive and fit i32");
  // -1e-45f rounds to the smallest negative float, so even the tiniest negative weight is refused,
  // while -0.0 is accepted in the shape test.
  EXPECT_EQ(message(simple(1, {1, 0, 0, -1e-45f})), "stream weight must be finite and nonnegative");
  EXPECT_EQ(message(simple(1, {1, 0, 0, std::numeric_limits<float>::infinity()})),
            "stream weight must be finite and nonnegative");
  EXPECT_EQ(message(simple(1, {1, 0, 0, std::nanf("")})), "stream weight must be finite and nonnegative");
  EXPECT_EQ(message(simple(1, {1, 0, 2147483648, 1.0f})), "mixture count and dimensions must be positive");
  EXPECT_EQ(message(simple(1, {1, 2147483648, 1, 1.0f})), "dimensions exceed the legacy format");
  // With both counts at the i32 maximum every earlier check passes, leaving only the size of the
  // parameter arrays to fail.
  EXPECT_EQ(message(simple(1, {1, 2147483647, 2147483647, 1.0f})), "parameter allocation exceeds addressable memory");
  // A second stream is checked only after the first was built.
  EXPECT_EQ(message(ModelDefinition{1, {good, bad}, {}}), "emission state count must be positive and fit i32");
}

// Counts within every limit of the format but beyond any machine's memory
// fail with an error instead of ending the process.
TEST(ModelBuilding, AbsurdSizesFailCleanly) {
  // The same lambda as above, reporting "built" or the error text.
  const auto message = [](const ModelDefinition& definition) {
    auto model = definition.build();
    return model ? "built" : std::string(model.error().message);
  };
  // The allocation check catches a product of mixtures and dimensions (2^30 × 2^30) and products
  // that also involve states (2^31−1 × 2^16 × 2^16). Even the smallest row, 2^31−1 states × 4096
  // dimensions with one mixture, gives the same message.
  EXPECT_EQ(message(simple(1, {1, 1073741824, 1073741824, 1.0f})), "parameter allocation exceeds addressable memory");
  EXPECT_EQ(message(simple(1, {2147483647, 65536, 65536, 1.0f})), "parameter allocation exceeds addressable memory");
  EXPECT_EQ(message(simple(1, {2147483647, 4096, 1, 1.0f})), "parameter allocation exceeds addressable memory");
}

}  // namespace
}  // namespace talvo::toolkit::definition
