/*
 * Tests `resample_with_kernel`, whose arguments are the samples, a boundary policy, a kernel
 * selector and the ratio of output rate to input rate. The tests pin the output length, the
 * refusals and exact reproduction on input positions for both kernels. They also check the
 * boundary policy and how a tone behaves when the rate goes down and up. `tone` builds both the
 * inputs and the references, so the tolerances compare the result against an ideal resampled sine.
 */
#include "signal/src/resampling.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal::resampling {
namespace {

const std::string bad_input = "resampling requires finite samples and a positive finite ratio within the legacy range";

// Gives `count` samples of a unit sine at `hz` sampled at `rate`, computed in double and rounded
// to float.
std::vector<float> tone(std::size_t count, double hz, double rate) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

TEST(Resample, RatioOneCopies) {
  const std::vector<float> x = {0.5f, -0.25f, 3.0f};
  EXPECT_EQ(*resample_with_kernel(x, 1, 1, 1.0f), x);
  // Empty input is accepted and gives empty output.
  EXPECT_TRUE(resample_with_kernel({}, 0, 0, 1.0f)->empty());
}

TEST(Resample, OutputLengthIsRoundedProduct) {
  struct Row {
    std::size_t n;
    float ratio;
    std::size_t expected;
  };
  // The expected length is n·ratio rounded, with halves going up. 10·0.04 = 0.4 gives 0, 3·0.5 =
  // 1.5 gives 2, and 1001·0.5 = 500.5 gives 501.
  for (const Row& row : {Row{10, 0.04f, 0}, Row{3, 0.5f, 2}, Row{1001, 0.5f, 501}, Row{5, 2.0f, 10},
                         Row{0, 3.0f, 0}, Row{16000, 0.5f, 8000}}) {
    auto out = resample_with_kernel(std::vector<float>(row.n, 0.25f), 0, 0, row.ratio);
    ASSERT_TRUE(out.ok()) << row.n << " x " << row.ratio;
    EXPECT_EQ(out->size(), row.expected) << row.n << " x " << row.ratio;
  }
}

TEST(Resample, RefusesBadInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = {1.0f, 2.0f};
  for (float ratio : {0.0f, -1.0f, nan, inf}) {
    EXPECT_EQ(resample_with_kernel(x, 0, 0, ratio).error().message, bad_input) << ratio;
  }
  EXPECT_EQ(resample_with_kernel(std::vector<float>{1.0f, nan}, 0, 0, 2.0f).error().message, bad_input);
  EXPECT_EQ(resample_with_kernel(std::vector<float>{inf}, 0, 0, 1.0f).error().message, bad_input);
  // 3e38 is a finite ratio, but two samples times 3e38 go past the float range. That gives the
  // output-range message rather than the input message.
  EXPECT_EQ(resample_with_kernel(x, 0, 0, 3e38f).error().message, "resampling output exceeds the legacy range");
}

TEST(Resample, PositionsOnAnInputSampleTakeItExactly) {
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 3.0f, 0.25f, 1.0f, -0.75f};
  for (std::uint8_t kernel : {0, 1}) {
    auto up = resample_with_kernel(x, 0, kernel, 2.0f);
    ASSERT_TRUE(up.ok());
    ASSERT_EQ(up->size(), 14u);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // At ratio 2 every even output index lands on input sample i. Comparing bit patterns demands
      // exact equality from both kernels.
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*up)[2 * i]), std::bit_cast<std::uint32_t>(x[i]))
          << "kernel " << int(kernel) << " sample " << i;
    }
  }
}

TEST(Resample, BoundaryPolicyOneLeavesOutTheFirstSample) {
  const std::vector<float> x = {1.0f, 0.0f, 0.0f, 0.0f};
  // With policy 1 the impulse at sample 0 disappears from the whole output, while policy 0 keeps
  // it at index 0.
  auto skipped = resample_with_kernel(x, 1, 0, 2.0f);
  ASSERT_TRUE(skipped.ok());
  for (float v : *skipped) EXPECT_EQ(v, 0.0f);
  auto kept = resample_with_kernel(x, 0, 0, 2.0f);
  EXPECT_EQ((*kept)[0], 1.0f);
}

TEST(Resample, KeepsATonePassingThroughRateChanges) {
  // A 200 Hz tone keeps its shape when 16 kHz goes to 8 kHz (through the
  // anti-aliasing filter) and to 24 kHz; edges are left out, where the
  // kernel and filter see missing samples.
  const auto input = tone(1600, 200.0, 16000.0);
  for (float rate : {8000.0f, 24000.0f}) {
    auto out = resample_with_kernel(input, 0, 0, rate / 16000.0f);
    ASSERT_TRUE(out.ok());
    const auto expected = tone(out->size(), 200.0, rate);
    // The first and last 40 output samples are skipped.
    for (std::size_t i = 40; i + 40 < out->size(); ++i) {
      ASSERT_NEAR((*out)[i], expected[i], 0.02) << rate << " " << i;
    }
  }
}

TEST(Resample, DownsamplingRemovesContentAboveTheNewNyquist) {
  // 6 kHz lies above the 4 kHz Nyquist of the output and is attenuated.
  const auto input = tone(1600, 6000.0, 16000.0);
  auto out = resample_with_kernel(input, 0, 0, 0.5f);
  ASSERT_TRUE(out.ok());
  double energy = 0.0;
  for (std::size_t i = 40; i + 40 < out->size(); ++i) energy += (*out)[i] * (*out)[i];
  // This is the mean square over the interior. An unattenuated unit sine would give about 0.5, so
  // staying below 0.01 shows strong rejection.
  EXPECT_LT(energy / static_cast<double>(out->size() - 80), 0.01);
}

}  // namespace
}  // namespace talvo::signal::resampling
