/*
 * Tests the Gaussian mixture, stream and model parameter containers and their builders. Each
 * refusal is checked for its exact error message, and for which check wins when several inputs are
 * bad at once. GaussianMixtureParameters::create sizes a mixture from a component count and a
 * dimension count. validate re-checks only the shapes, and ModelParameters::validate walks the
 * mixtures of every stream in order. The builders hand out fixed slots that must each be assigned
 * before build, and build then runs the same mixture validation. Most tests are tables of cases
 * run in a loop, so a new case needs only a new row.
 */
#include "hsmm/src/model.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::hsmm {
namespace {

// Unwraps create for shapes the tests expect to succeed, recording a test failure if one is
// refused.
GaussianMixtureParameters mixture(std::size_t components, std::size_t dimensions) {
  auto made = GaussianMixtureParameters::create(components, dimensions);
  EXPECT_TRUE(made.ok());
  return *made;
}

TEST(GaussianMixtureCreate, RefusesBadShapesInCheckOrder) {
  struct Case {
    const char* name;
    std::size_t components;
    std::size_t dimensions;
    const char* message;
  };
  // Rows follow the order in which create checks. A zero count is reported before the 32-bit
  // limit: row three has 0 components with 2^31 dimensions. Either count at 2^31 is refused before
  // the product is sized. The last row, 2147483647 × (2^30 + 1) = 2^61 + 2^30 − 1, must fail the
  // size check without any allocation being tried.
  const Case cases[] = {
      {"no components", 0, 5, "mixture count and dimensions must be positive"},
      {"no dimensions", 3, 0, "mixture count and dimensions must be positive"},
      {"zero before legacy", 0, 2147483648u, "mixture count and dimensions must be positive"},
      {"components beyond i32", 2147483648u, 1, "dimensions exceed the legacy format"},
      {"dimensions beyond i32", 1, 2147483648u, "dimensions exceed the legacy format"},
      {"product beyond memory", 2147483647, 2147483647, "parameter allocation exceeds addressable memory"},
      {"product just above 2^61", 2147483647, (std::size_t{1} << 30) + 1,
       "parameter allocation exceeds addressable memory"},
  };
  for (const auto& c : cases) {
    auto made = GaussianMixtureParameters::create(c.components, c.dimensions);
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
  }
}

TEST(GaussianMixtureCreate, UniformWeightsAndZeroedElements) {
  // A single component gets a weight of exactly 1.
  const auto single = mixture(1, 4);
  EXPECT_EQ(single.weights, std::vector<float>{1.0f});

  const auto three = mixture(3, 2);
  ASSERT_EQ(three.weights.size(), 3u);
  // Compared by bit pattern: each of the three weights must be exactly 0.33333334f, the float
  // nearest 1/3, not merely close to it.
  for (float w : three.weights) EXPECT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(0.33333334f));
  EXPECT_EQ(three.dimensions, 2u);
  // Means, variances and variance floors each hold components × dimensions = 3 × 2 = 6 entries,
  // all zero.
  const std::vector<float> zeros(6, 0.0f);
  EXPECT_EQ(three.means, zeros);
  EXPECT_EQ(three.variances, zeros);
  EXPECT_EQ(three.variance_floors, zeros);
  // A freshly created mixture passes validate even though its variances are zero, so validate
  // looks at shapes, not values.
  EXPECT_TRUE(three.validate().ok());
}

#ifndef __SANITIZE_ADDRESS__
// The address sanitizer aborts on an allocation this size instead of failing it.
TEST(GaussianMixtureCreate, FailedAllocationIsAnError) {
  // (2^31 − 1) × 2^30 = 2^61 − 2^30 stays just below the product that create refuses up front.
  // This shape therefore passes the size check and reaches the allocation, whose failure must come
  // back as an error value.
  auto made = GaussianMixtureParameters::create(2147483647, std::size_t{1} << 30);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "parameter allocation failed");
}
#endif

TEST(GaussianMixtureValidate, ShapeMessagesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(GaussianMixtureParameters&);
    const char* message;
  };
  // Each row edits a valid mixture with 2 components and 3 dimensions, so each array has 6
  // entries. The component count is the length of weights, so clearing weights counts as zero
  // components, and that is reported before a dimension count of 2^31. Any one of the three
  // per-component arrays being one entry short or one too long gives the same length message.
  const Case cases[] = {
      {"no weights", [](GaussianMixtureParameters& m) { m.weights.clear(); },
       "mixture count and dimensions must be positive"},
      {"zero dimensions", [](GaussianMixtureParameters& m) { m.dimensions = 0; },
       "mixture count and dimensions must be positive"},
      {"no weights and huge dimensions",
       [](GaussianMixtureParameters& m) {
         m.weights.clear();
         m.dimensions = 2147483648u;
       },
       "mixture count and dimensions must be positive"},
      {"dimensions beyond i32", [](GaussianMixtureParameters& m) { m.dimensions = 2147483648u; },
       "dimensions exceed the legacy format"},
      {"means short", [](GaussianMixtureParameters& m) { m.means.pop_back(); },
       "parameter lengths do not match dimensions"},
      {"variances long", [](GaussianMixtureParameters& m) { m.variances.push_back(1.0f); },
       "parameter lengths do not match dimensions"},
      {"floors alone short", [](GaussianMixtureParameters& m) { m.variance_floors.pop_back(); },
       "parameter lengths do not match dimensions"},
  };
  for (const auto& c : cases) {
    // A fresh mixture for each row, so no edit carries over to the next row.
    auto m = mixture(2, 3);
    c.edit(m);
    auto checked = m.validate();
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
}

TEST(ModelValidate, ChecksMixturesInStreamOrderOnly) {
  ModelParameters empty;
  // A model with no streams and no durations is valid.
  EXPECT_TRUE(empty.validate().ok());

  ModelParameters model;
  model.streams.push_back(StreamParameters{});  // a stream without emissions passes
  model.streams.push_back(StreamParameters{{mixture(1, 2), mixture(1, 2)}, -5.0f});
  model.durations.push_back(DurationParameters{-1.0f, -1.0f, 9, 2, 7, -3.0f});  // never examined
  // Passes although the second stream has weight −5, so validate checks mixture shapes and not
  // stream weights.
  EXPECT_TRUE(model.validate().ok());

  // The first failing mixture decides.
  model.streams[1].emissions[0].dimensions = 0;
  // Both mixtures of stream 1 are now bad in different ways. Emission 0's zero-dimension message
  // is expected, not the length message that emission 1 would give.
  model.streams[1].emissions[1].means.clear();
  auto checked = model.validate();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "mixture count and dimensions must be positive");
}

TEST(DurationParameters, DefaultsMeanNoConstraints) {
  const DurationParameters d;
  // Per the test name, −1 in minimum, maximum and fixed_mean means no constraint; mean, variance
  // and floor start at zero.
  EXPECT_EQ(d.mean, 0.0f);
  EXPECT_EQ(d.variance, 0.0f);
  EXPECT_EQ(d.minimum, -1);
  EXPECT_EQ(d.maximum, -1);
  EXPECT_EQ(d.fixed_mean, -1);
  EXPECT_EQ(d.variance_floor, 0.0f);
}

TEST(ModelBuilder, SlotCountsBeyondLegacyFormat) {
  // 2^31 is one past the largest 32-bit signed count. It is refused whether it is the stream
  // count, the duration count or the emission count.
  auto streams = ModelParametersBuilder::create(2147483648u, 0);
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error().message, "slot count exceeds the legacy format");
  auto durations = ModelParametersBuilder::create(0, 2147483648u);
  ASSERT_FALSE(durations.ok());
  EXPECT_EQ(durations.error().message, "slot count exceeds the legacy format");
  auto emissions = StreamParametersBuilder::create(2147483648u);
  ASSERT_FALSE(emissions.ok());
  EXPECT_EQ(emissions.error().message, "slot count exceeds the legacy format");
}

TEST(ModelBuilder, EmptyBuilderBuildsEmptyModel) {
  auto builder = ModelParametersBuilder::create(0, 0);
  ASSERT_TRUE(builder.ok());
  // build consumes the builder, hence the move. Zero slots of each kind give a model equal to a
  // default ModelParameters.
  auto model = std::move(*builder).build();
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(*model, ModelParameters{});
}

TEST(ModelBuilder, UnfilledSlotsInCheckOrder) {
  {
    // Stream slot 0 empty: the stream message wins over the empty duration slot.
    auto builder = *ModelParametersBuilder::create(2, 1);
    // Stream slot 1 is filled but slot 0 is not, and the only duration slot is also empty. build
    // checks stream slots before duration slots.
    builder.streams[1] = StreamParameters{};
    auto model = std::move(builder).build();
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().message, "model builder contains an unfilled stream slot");
  }
  {
    auto builder = *ModelParametersBuilder::create(1, 2);
    // Assigning a default-constructed value still counts as filling a slot, so only durations[1]
    // is unfilled here.
    builder.streams[0] = StreamParameters{};
    builder.durations[0] = DurationParameters{};
    auto model = std::move(builder).build();
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().message, "model builder contains an unfilled duration slot");
  }
  {
    // Slots all filled, then the mixture check runs.
    auto builder = *ModelParametersBuilder::create(1, 0);
    auto bad = mixture(1, 2);
    bad.variance_floors.pop_back();
    // The stream's mixture is one floor short; build runs the mixture validation only once every
    // slot is filled.
    builder.streams[0] = StreamParameters{{bad}, 1.0f};
    auto model = std::move(builder).build();
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().message, "parameter lengths do not match dimensions");
  }
  {
    auto builder = *StreamParametersBuilder::create(2);
    // Emission slot 1 stays unfilled.
    builder.emissions[0] = mixture(1, 1);
    auto stream = std::move(builder).build();
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message, "stream builder contains an unfilled emission slot");
  }
  {
    auto builder = *StreamParametersBuilder::create(1);
    auto bad = mixture(1, 1);
    // Clearing weights leaves the mixture with zero components, which shows the stream builder
    // also validates its mixtures on build.
    bad.weights.clear();
    builder.emissions[0] = bad;
    auto stream = std::move(builder).build();
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message, "mixture count and dimensions must be positive");
  }
}

TEST(ModelBuilder, FillsInSlotOrderAndLastFillWins) {
  auto stream_builder = *StreamParametersBuilder::create(2);
  // A new stream builder starts with weight 1.
  EXPECT_EQ(stream_builder.weight, 1.0f);
  stream_builder.emissions[1] = mixture(1, 3);
  // Slots may be filled in any order, and build returns them by slot index.
  stream_builder.emissions[0] = mixture(2, 1);
  stream_builder.emissions[0] = mixture(3, 1);  // replaces the first fill
  auto stream = std::move(stream_builder).build();
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->weight, 1.0f);
  ASSERT_EQ(stream->emissions.size(), 2u);
  EXPECT_EQ(stream->emissions[0], mixture(3, 1));
  EXPECT_EQ(stream->emissions[1], mixture(1, 3));

  auto model_builder = *ModelParametersBuilder::create(1, 2);
  StreamParameters weighted = *stream;
  weighted.weight = 0.5f;
  model_builder.streams[0] = weighted;
  // Duration slot 1 is filled before slot 0; the built model still lists its durations in slot
  // order, slot 0 first.
  model_builder.durations[1] = DurationParameters{2.0f, 1.0f, 1, 10, -1, 0.0f};
  model_builder.durations[0] = DurationParameters{4.0f, 3.0f, -1, -1, 4, 0.5f};
  auto model = std::move(model_builder).build();
  ASSERT_TRUE(model.ok());
  ASSERT_EQ(model->streams.size(), 1u);
  // The stream is carried into the model unchanged, including its 0.5 weight.
  EXPECT_EQ(model->streams[0], weighted);
  EXPECT_EQ(model->durations,
            (std::vector<DurationParameters>{{4.0f, 3.0f, -1, -1, 4, 0.5f}, {2.0f, 1.0f, 1, 10, -1, 0.0f}}));
}

}  // namespace
}  // namespace talvo::hsmm
