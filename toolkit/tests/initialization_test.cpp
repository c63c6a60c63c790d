/*
 * Tests that initialize turns a template model and observations paired with segmentations into
 * per-state Gaussian means, variances, floors and duration statistics. Helpers build a one-stream
 * template, ramp observations whose frame t holds the value t, and segmentations given as end
 * boundaries with output and duration states, so each expected number can be worked by hand.
 * Results are compared bit for bit. Options are given as the floor ratio, the flat start flag and
 * the global tying flag, in that order.
 */
#include "toolkit/src/initialization.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace talvo::toolkit::initialization {
namespace {

using hsmm::DurationParameters;
using hsmm::GaussianMixtureParameters;
using hsmm::ModelParameters;
using hsmm::ObservationData;
using hsmm::SegmentationData;

// Compares bit patterns, so no tolerance applies and 0.0f and -0.0f count as different.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// One one-dimensional stream with `emissions` single-component states, and
// `durations` duration states at mean 0 and variance 0, as a model definition
// builds them.
ModelParameters template_model(std::size_t emissions, std::size_t durations) {
  ModelParameters model;
  hsmm::StreamParameters stream;
  for (std::size_t e = 0; e < emissions; ++e) {
    // The two-components failure case builds its mixture with create(2, 1), so the first argument
    // is the component count; each state here has a single component.
    auto mixture = GaussianMixtureParameters::create(1, 1);
    EXPECT_TRUE(mixture);
    stream.emissions.push_back(*mixture);
  }
  model.streams.push_back(stream);
  DurationParameters duration;
  duration.mean = 0.0f;
  duration.variance = 0.0f;
  model.durations.assign(durations, duration);
  return model;
}

ObservationData ramp(std::size_t frames) {
  ObservationData observation;
  observation.frames = frames;
  hsmm::ObservationStreamData stream;
  stream.dimensions = 1;
  // Each frame holds its own index, so a segment's mean and variance follow from its frame range;
  // for example, frames 0..3 give mean 1.5.
  for (std::size_t t = 0; t < frames; ++t) stream.values.push_back(static_cast<float>(t));
  observation.streams.push_back(stream);
  return observation;
}

SegmentationData segments(std::vector<std::int32_t> boundaries, std::vector<std::int32_t> outputs,
                          std::vector<std::int32_t> durations) {
  // Each boundary is the exclusive end frame of a segment, so {4, 6} makes frames 0..3 and 4..5;
  // output_states holds one list per stream, and its single list matches the one-stream template.
  SegmentationData segmentation = SegmentationData::create(1, boundaries.size());
  segmentation.boundaries = std::move(boundaries);
  segmentation.output_states = {std::move(outputs)};
  segmentation.duration_states = std::move(durations);
  return segmentation;
}

hsmm::AlignedDataset dataset_of(std::vector<ObservationData> observations, std::vector<SegmentationData> segmentations) {
  hsmm::AlignedDataset dataset;
  dataset.observations = std::move(observations);
  dataset.segmentations = std::move(segmentations);
  return dataset;
}

TEST(Initialization, MeansVariancesFloorsAndDurationsFromHardCounts) {
  const ModelParameters model = template_model(2, 3);
  // Frames 0..3 in state 0 (durations 0), frames 4..5 in state 1 (duration 1);
  // duration state 2 is never used and falls back to 6 / 2 = 3 frames.
  const hsmm::AlignedDataset data = dataset_of({ramp(6)}, {segments({4, 6}, {0, 1}, {0, 1})});
  // With ratio 0.5 each floor is half its variance, so 1.25 gives 0.625; frames 4 and 5 give the
  // second state mean 4.5 and variance (16 + 25) / 2 - 4.5^2 = 0.25.
  auto initialized = initialize(model, data, InitializationOptions{0.5f, false, false});
  ASSERT_TRUE(initialized);
  const GaussianMixtureParameters& first = initialized->streams[0].emissions[0];
  EXPECT_TRUE(same_bits(first.means[0], 1.5f));
  EXPECT_TRUE(same_bits(first.variances[0], 1.25f));  // (0 + 1 + 4 + 9) / 4 - 1.5^2
  EXPECT_TRUE(same_bits(first.variance_floors[0], 0.625f));
  const GaussianMixtureParameters& second = initialized->streams[0].emissions[1];
  EXPECT_TRUE(same_bits(second.means[0], 4.5f));
  EXPECT_TRUE(same_bits(second.variances[0], 0.25f));
  EXPECT_TRUE(same_bits(initialized->durations[0].mean, 4.0f));
  EXPECT_TRUE(same_bits(initialized->durations[0].variance, 0.05f));  // one count: floored
  EXPECT_TRUE(same_bits(initialized->durations[1].mean, 2.0f));
  EXPECT_TRUE(same_bits(initialized->durations[2].mean, 3.0f));
  // Here the fallback variance of 9 equals the square of the fallback mean 3, as 225 equals 15
  // squared in the fallback test.
  EXPECT_TRUE(same_bits(initialized->durations[2].variance, 9.0f));
  // The template is untouched.
  EXPECT_TRUE(same_bits(model.streams[0].emissions[0].means[0], 0.0f));
}

TEST(Initialization, FlatStartBoundaries) {
  struct Case {
    std::size_t frames;
    std::size_t segments;
    std::vector<float> lengths;  // duration means that result: one segment per state
  };
  // With 10 frames and 3 segments the 32-bit quotient is just below 10/3:
  // boundaries 3, 6, 9, and frame 9 is counted nowhere.
  const Case cases[] = {
      {9, 3, {3.0f, 3.0f, 3.0f}},
      {10, 3, {3.0f, 3.0f, 3.0f}},
      {1000, 7, {142.0f, 143.0f, 143.0f, 143.0f, 143.0f, 143.0f, 143.0f}},
  };
  // For 1000 frames over 7 segments, the expected lengths fit boundaries at truncated multiples of
  // 142.857...: 142, 285, 428, 571, 714, 857 and 1000, so only the first segment is one frame
  // shorter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const ModelParameters model = template_model(1, c.segments);
    std::vector<std::int32_t> durations;
    // Duration state k is used only by segment k, so each duration mean is exactly that segment's
    // length; the all-1 boundaries are replaced by the flat start cut.
    for (std::size_t k = 0; k < c.segments; ++k) durations.push_back(static_cast<std::int32_t>(k));
    const hsmm::AlignedDataset data = dataset_of(
        {ramp(c.frames)}, {segments(std::vector<std::int32_t>(c.segments, 1), std::vector<std::int32_t>(c.segments, 0), durations)});
    auto initialized = initialize(model, data, InitializationOptions{0.1f, true, false});
    ASSERT_TRUE(initialized);
    for (std::size_t k = 0; k < c.segments; ++k) {
      EXPECT_TRUE(same_bits(initialized->durations[k].mean, c.lengths[k])) << k << ": " << initialized->durations[k].mean;
    }
  }
}

TEST(Initialization, GlobalTyingCopiesTheFirstStateEverywhere) {
  const ModelParameters model = template_model(3, 2);
  const hsmm::AlignedDataset data = dataset_of({ramp(4), ramp(2)}, {segments({2, 9}, {1, 2}, {0, 1}), segments({2}, {2}, {0})});
  // Ratio 1.0 makes every floor equal its variance. State 0 appears in no output list, yet the
  // expected state 0 mixture holds all six pooled frames, and states 1 and 2 must equal it.
  auto initialized = initialize(model, data, InitializationOptions{1.0f, false, true});
  ASSERT_TRUE(initialized);
  // All six frames pooled: values 0, 1, 2, 3, 0, 1.
  const GaussianMixtureParameters& first = initialized->streams[0].emissions[0];
  EXPECT_TRUE(same_bits(first.means[0], 7.0f / 6.0f));
  for (const GaussianMixtureParameters& state : initialized->streams[0].emissions) {
    EXPECT_EQ(state, first);
    EXPECT_TRUE(same_bits(state.variance_floors[0], state.variances[0]));
  }
  // The boundary 9 was clamped to the 4 frames: lengths 2 and 2 for state 0.
  EXPECT_TRUE(same_bits(initialized->durations[0].mean, 2.0f));
}

TEST(Initialization, FallbackUsesTheCorpusAverageSegmentLength) {
  // 100 and 50 frames with 5 segments each: mean 15, variance 225 for the
  // state no segment uses.
  const ModelParameters model = template_model(1, 2);
  // Every segment uses output and duration state 0, so duration state 1 is the unused one; 150
  // frames over 10 segments give the mean of 15.
  const std::vector<std::int32_t> zeros(5, 0);
  const hsmm::AlignedDataset data = dataset_of(
      {ramp(100), ramp(50)},
      {segments({20, 40, 60, 80, 100}, zeros, zeros), segments({10, 20, 30, 40, 50}, zeros, zeros)});
  auto initialized = initialize(model, data, InitializationOptions{});
  ASSERT_TRUE(initialized);
  EXPECT_TRUE(same_bits(initialized->durations[1].mean, 15.0f));
  EXPECT_TRUE(same_bits(initialized->durations[1].variance, 225.0f));
}

::testing::AssertionResult same_mixture(const GaussianMixtureParameters& a, const GaussianMixtureParameters& b) {
  // Compares each element with same_bits, so equal values with different bits, such as 0.0 and
  // -0.0, count as different here.
  const auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_bits(x[i], y[i])) return false;
    }
    return true;
  };
  if (a.dimensions == b.dimensions && same(a.weights, b.weights) && same(a.means, b.means) &&
      same(a.variances, b.variances) && same(a.variance_floors, b.variance_floors)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "mixtures differ in their bits";
}

TEST(Initialization, UnusedEmissionStatesTakeTheStreamsPooledFrames) {
  // State 2 is named by no segment; states 0 and 1 share six frames.
  struct Case {
    const char* name;
    bool flat_start;
    float first_mean, first_variance, second_mean, second_variance;  // what the used states get
  };
  const Case cases[] = {
      // Frame 0 in state 0; frames 1..3 and 0, 1 in state 1.
      {"given boundaries", false, 0.0f, 0.01f, 7.0f / 5.0f, 15.0f / 5.0f - (7.0f / 5.0f) * (7.0f / 5.0f)},
      // Flat start cuts the four frames in halves: 0, 1 and 2, 3 then 0, 1.
      {"flat start", true, 0.5f, 0.25f, 1.5f, 1.25f},
  };
  const ModelParameters model = template_model(3, 2);
  const hsmm::AlignedDataset data =
      dataset_of({ramp(4), ramp(2)}, {segments({1, 4}, {0, 1}, {0, 1}), segments({2}, {1}, {1})});
  // With given boundaries, state 1 holds 1, 2, 3, 0, 1: mean 7/5 and mean of squares 15/5; state 0
  // holds only the value 0, whose zero spread is expected as 0.01. With flat start, state 1 holds
  // 2, 3, 0, 1: mean 1.5 and variance 3.5 - 2.25 = 1.25.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto initialized = initialize(model, data, InitializationOptions{0.5f, c.flat_start, false});
    ASSERT_TRUE(initialized);
    const auto& states = initialized->streams[0].emissions;
    EXPECT_TRUE(same_bits(states[0].means[0], c.first_mean)) << states[0].means[0];
    EXPECT_TRUE(same_bits(states[0].variances[0], c.first_variance)) << states[0].variances[0];
    EXPECT_TRUE(same_bits(states[1].means[0], c.second_mean)) << states[1].means[0];
    EXPECT_TRUE(same_bits(states[1].variances[0], c.second_variance)) << states[1].variances[0];
    // The unused state holds all six frames' mean and variance, with its
    // floors from the ratio: exactly what global tying gives every state.
    auto tied = initialize(model, data, InitializationOptions{0.5f, c.flat_start, true});
    ASSERT_TRUE(tied);
    // Comparing with tied state 0 in every field's bits shows that the unused state matches the
    // tying result completely, floors included, and not just in its mean.
    EXPECT_TRUE(same_mixture(states[2], tied->streams[0].emissions[0]));
    EXPECT_TRUE(same_bits(states[2].means[0], 7.0f / 6.0f)) << states[2].means[0];
    EXPECT_TRUE(same_bits(states[2].variance_floors[0], states[2].variances[0] * 0.5f));
    // Durations are untouched by the pooling.
    EXPECT_TRUE(same_bits(initialized->durations[0].mean, c.flat_start ? 2.0f : 1.0f));
  }
}

TEST(Initialization, Failures) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ModelParameters model;
    hsmm::AlignedDataset data;
    InitializationOptions options;
    const char* message;
  };
  ModelParameters two_components = template_model(1, 1);
  two_components.streams[0].emissions[0] = *GaussianMixtureParameters::create(2, 1);
  ModelParameters no_emissions = template_model(1, 1);
  // The appended empty stream gives the model two streams against each observation's one, and the
  // expected message is the stream count mismatch.
  no_emissions.streams.push_back(hsmm::StreamParameters{});
  // The unused second state has two components, so it cannot take the
  // pooled frames and keeps its huge variance through the update.
  ModelParameters huge_variance = template_model(2, 1);
  huge_variance.streams[0].emissions[1] = *GaussianMixtureParameters::create(2, 1);
  // Scaled by the ratio of 10, 3e38 goes past the largest finite float, about 3.4e38, which the
  // floor check reports.
  huge_variance.streams[0].emissions[1].variances[0] = 3e38f;
  ModelParameters bad_shape = template_model(1, 1);
  bad_shape.streams[0].emissions[0].dimensions = 0;
  const hsmm::AlignedDataset good = dataset_of({ramp(4)}, {segments({4}, {0}, {0})});
  const Case cases[] = {
      {"NaN ratio", template_model(1, 1), good, {nan, false, false},
       "variance floor ratio must be finite and nonnegative"},
      {"negative ratio", template_model(1, 1), good, {-0.1f, false, false},
       "variance floor ratio must be finite and nonnegative"},
      {"empty dataset", template_model(1, 1), dataset_of({}, {}), {}, "initialization requires paired observation/segmentation samples"},
      {"unpaired", template_model(1, 1), dataset_of({ramp(4), ramp(4)}, {segments({4}, {0}, {0})}), {},
       "initialization requires paired observation/segmentation samples"},
      {"malformed mixture", bad_shape, good, {}, "mixture count and dimensions must be positive"},
      {"no segments", template_model(1, 1), dataset_of({ramp(4)}, {segments({}, {}, {})}), {},
       "initialization requires frames and states"},
      {"no frames", template_model(1, 1), dataset_of({ramp(0)}, {segments({0}, {0}, {0})}), {},
       "initialization requires frames and states"},
      {"two components", two_components, good, {}, "initialization requires single-component emissions"},
      {"unordered", template_model(1, 1), dataset_of({ramp(4)}, {segments({3, 2}, {0, 0}, {0, 0})}), {},
       "initialization boundaries are unordered or out of range"},
      {"stream without emissions is met by the counting first", no_emissions, good, {0.1f, false, true},
       "initialization stream counts differ"},
      {"floor overflows", huge_variance, dataset_of({ramp(1)}, {segments({1}, {0}, {0})}), {10.0f, false, false},
       "variance floor overflows"},
  };
  // Each case must fail, and only the message is compared, so a case with more than one fault
  // fixes which check is met first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto initialized = initialize(c.model, c.data, c.options);
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error().message, c.message);
  }
}

TEST(Initialization, NegativeZeroRatioGivesZeroFloors) {
  auto initialized = initialize(template_model(1, 1), dataset_of({ramp(4)}, {segments({4}, {0}, {0})}),
                                InitializationOptions{-0.0f, false, false});
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->streams[0].emissions[0].variance_floors[0], 0.0f);
}

}  // namespace
}  // namespace talvo::toolkit::initialization
