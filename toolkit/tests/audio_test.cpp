/*
 * Tests the audio preparation step. First, each fixed-seed dither sequence is checked draw by draw
 * against the C library generator it copies. Then prepare is checked for input validation, peak
 * normalization, dithering once per sample, draw validation, overflow and resampling. Uniform
 * draws come either from a DitherSequence or from ScriptedSource, whose call counter shows how
 * many draws prepare used, including none when it refuses input up front. Floats are compared
 * through their bit patterns, so only exact results pass.
 */
#include "toolkit/src/audio.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal/src/resampling.h"

namespace talvo::toolkit::audio {
namespace {

// Every row of RefusesBadInput expects this one message, whichever field is at fault.
const std::string bad_input = "audio requires finite samples, finite dither and positive bounded sample rates";
const std::string bad_draw = "audio dither draws must be in zero to one";

// Comparing bit patterns makes equality exact: unlike float ==, it tells -0 from +0.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Hands out fixed draws and counts the calls; NaN past the end.
class ScriptedSource : public UniformSource {
 public:
  explicit ScriptedSource(std::vector<float> draws) : draws_(std::move(draws)) {}
  // The post-increment counts every call, even those past the script. Once the draws run out, NaN
  // is returned, which prepare must treat as a bad draw; the third row of
  // BadDrawsStopAtTheFirstFailure relies on that, failing on call 3.
  float next_uniform() override {
    const std::size_t i = calls++;
    return i < draws_.size() ? draws_[i] : std::numeric_limits<float>::quiet_NaN();
  }
  std::size_t calls = 0;

 private:
  std::vector<float> draws_;
};

TEST(DitherSequence, WindowsImitatesMicrosoftRand) {
  auto sequence = DitherSequence::windows();
  EXPECT_EQ(sequence.kind(), DitherSequence::Kind::Windows);
  // The first outputs of rand() from state 1 are 41, 18467 and 6334.
  for (int value : {41, 18467, 6334, 26500, 19169}) {
    // Each draw is the rand() value divided by 32767 in float, so the first draw is 41 / 32767.
    EXPECT_EQ(bits(sequence.next_uniform()), bits(static_cast<float>(value) / 32767.0f)) << value;
  }
  // A fresh sequence starts again from state 1, so its first draw is again 41 / 32767, about
  // 0.0012512589.
  EXPECT_NEAR(DitherSequence::windows().next_uniform(), 0.0012512589, 1e-9);
}

TEST(DitherSequence, LinuxGnuImitatesGlibcRandom) {
  auto sequence = DitherSequence::linux_gnu();
  EXPECT_EQ(sequence.kind(), DitherSequence::Kind::LinuxGnu);
  // The C library of this platform is glibc: its own random() is the reference.
  ::srandom(1);
  for (int i = 0; i < 2000; ++i) {
    // Dividing by 2^31 maps random()'s range [0, 2^31) onto [0, 1); ASSERT stops at the first
    // mismatch, so only one draw index is reported.
    const float expected = static_cast<float>(::random()) / 2147483648.0f;
    ASSERT_EQ(bits(sequence.next_uniform()), bits(expected)) << "draw " << i;
  }
  auto fresh = DitherSequence::linux_gnu();
  // Fixed expected values pin the sequence down even where no reference library is at hand.
  EXPECT_NEAR(fresh.next_uniform(), 0.8401877, 1e-7);
  EXPECT_NEAR(fresh.next_uniform(), 0.3943829, 1e-7);
  EXPECT_NEAR(fresh.next_uniform(), 0.7830992, 1e-7);
}

TEST(Prepare, RefusesBadInput) {
  struct Row {
    const char* name;
    Audio audio;
    AudioOptions options;
  };
  const std::vector<float> fine = {0.1f, -0.2f};
  // Each row breaks exactly one field, while the samples stay finite, so the shared message must
  // come from that field alone.
  const std::vector<Row> rows = {
      {"rate 0", {fine, 0}, {}},
      {"negative rate", {fine, -16000}, {}},
      {"output rate 0", {fine, 16000}, {.output_sample_rate = 0}},
      {"NaN dither", {fine, 16000}, {.dither_level = std::numeric_limits<float>::quiet_NaN()}},
      {"infinite dither", {fine, 16000}, {.dither_level = std::numeric_limits<float>::infinity()}},
      {"infinite sample", {{0.1f, std::numeric_limits<float>::infinity()}, 16000}, {}},
  };
  for (const auto& row : rows) {
    ScriptedSource source({});
    auto prepared = prepare(row.audio, row.options, source);
    ASSERT_FALSE(prepared.ok()) << row.name;
    EXPECT_EQ(prepared.error().message, bad_input) << row.name;
    // Zero calls shows the input is checked before any draw is taken.
    EXPECT_EQ(source.calls, 0u) << row.name;
  }
}

TEST(Prepare, NormalizesThePeak) {
  auto sequence = DitherSequence::windows();
  // The peak absolute value is 2.0, and every sample is divided by it: 0.5 gives 0.25, -2.0 gives
  // -1.0 and 1.0 gives 0.5.
  auto prepared = prepare({{0.5f, -2.0f, 1.0f}, 16000}, {.normalize = true}, sequence);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->samples, (std::vector<float>{0.25f, -1.0f, 0.5f}));
  EXPECT_EQ(prepared->sample_rate, 16000);
  // An all-zero input has a peak of zero and must come back as zeros, not NaN; an empty input
  // stays empty.
  auto silent = prepare({{0.0f, 0.0f}, 16000}, {.normalize = true}, sequence);
  EXPECT_EQ(silent->samples, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(prepare({{}, 16000}, {.normalize = true}, sequence)->samples.empty());
}

TEST(Prepare, DithersOncePerSampleWithItsDraws) {
  const std::vector<float> samples = {0.5f, -0.25f, 0.0f, 1.0f};
  const std::vector<float> draws = {0.0f, 1.0f, 0.5f, 0.3f};
  ScriptedSource source(draws);
  auto prepared = prepare({samples, 8000}, {.dither_level = 0.01f}, source);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(source.calls, 4u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A draw u is centred as (u - 0.5) * 2 in double, then cast to float, giving [-1, 1]; it is
    // scaled by the level and added. For example, draw 0 gives -0.01 + 0.5, draw 1 gives +0.01 -
    // 0.25, and draw 0.5 leaves the sample unchanged. The bit comparison needs this exact order of
    // operations.
    const auto centred = static_cast<float>((static_cast<double>(draws[i]) - 0.5) * 2.0);
    EXPECT_EQ(bits(prepared->samples[i]), bits(centred * 0.01f + samples[i])) << i;
  }
}

TEST(Prepare, NoDitherLevelDrawsNothing) {
  // Both a zero and a negative level mean no dither at all.
  for (float level : {0.0f, -1.0f}) {
    ScriptedSource source({});
    auto sequence = DitherSequence::windows();
    const std::vector<float> samples = {0.5f, -0.25f};
    EXPECT_EQ(prepare({samples, 8000}, {.dither_level = level}, source)->samples, samples);
    EXPECT_EQ(prepare({samples, 8000}, {.dither_level = level}, sequence)->samples, samples);
    EXPECT_EQ(source.calls, 0u);
    // The sequence has not advanced.
    EXPECT_EQ(bits(sequence.next_uniform()), bits(41.0f / 32767.0f));
  }
}

TEST(Prepare, BadDrawsStopAtTheFirstFailure) {
  struct Row {
    const char* name;
    std::vector<float> draws;
    std::size_t calls;
  };
  // The expected count is the call on which the first bad draw arrives; prepare takes no draw
  // after it. Draws of exactly 0 and 1 pass elsewhere, while 1.5 and -0.1 fail here.
  const std::vector<Row> rows = {
      {"above one", {0.5f, 1.5f}, 2},
      {"below zero", {-0.1f}, 1},
      {"source failure on the third draw", {0.2f, 0.7f}, 3},
      {"infinite", {std::numeric_limits<float>::infinity()}, 1},
  };
  for (const auto& row : rows) {
    ScriptedSource source(row.draws);
    auto prepared = prepare({{0.0f, 0.0f, 0.0f, 0.0f}, 8000}, {.dither_level = 0.5f}, source);
    ASSERT_FALSE(prepared.ok()) << row.name;
    EXPECT_EQ(prepared.error().message, bad_draw) << row.name;
    EXPECT_EQ(source.calls, row.calls) << row.name;
  }
}

TEST(Prepare, DitherOverflowIsAnError) {
  // Draw 1 centres to +1, so the sample becomes 3e38 + 3e38, which is beyond the float range;
  // prepare reports this rather than returning an infinite sample.
  ScriptedSource source({1.0f});
  auto prepared = prepare({{3.0e38f}, 8000}, {.dither_level = 3.0e38f}, source);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message, "audio dither overflows");
}

// The sequence is passed by reference, so its state persists: the second round continues where the
// first stopped, matching the six reference draws in order.
TEST(Prepare, SequenceStateCarriesAcrossPreparations) {
  auto sequence = DitherSequence::linux_gnu();
  auto reference = DitherSequence::linux_gnu();
  const std::vector<float> zeros(3, 0.0f);
  for (int round = 0; round < 2; ++round) {
    auto prepared = prepare({zeros, 8000}, {.dither_level = 1.0f}, sequence);
    ASSERT_TRUE(prepared.ok());
    for (float v : prepared->samples) {
      const float u = reference.next_uniform();
      // With a level of 1 and zero samples, each output is exactly the centred draw.
      EXPECT_EQ(bits(v), bits(static_cast<float>((static_cast<double>(u) - 0.5) * 2.0) * 1.0f + 0.0f));
    }
  }
}

TEST(Prepare, ResamplesToTheOutputRate) {
  std::vector<float> samples(1601);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(0.05 * i));
  auto sequence = DitherSequence::windows();
  // An equal output rate leaves the samples untouched whatever the policies.
  auto same = prepare({samples, 16000}, {.output_sample_rate = 16000, .boundary = 1, .kernel = 1}, sequence);
  EXPECT_EQ(same->samples, samples);

  auto half = prepare({samples, 16000}, {.output_sample_rate = 8000, .boundary = 1}, sequence);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->sample_rate, 8000);
  // 1601 * 0.5 = 800.5, which rounds to 801.
  EXPECT_EQ(half->samples.size(), 801u);  // round(1601 * 0.5), halves away from zero
  // prepare must give, bit for bit, what the resampler returns for boundary 1, kernel 0 and ratio
  // 8000 / 16000.
  auto direct = signal::resampling::resample_with_kernel(samples, 1, 0, 0.5f);
  EXPECT_EQ(half->samples, *direct);
}

}  // namespace
}  // namespace talvo::toolkit::audio
