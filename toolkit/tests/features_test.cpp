/*
 * Tests feature extraction from a float signal: framing at a possibly fractional hop, windowing, a
 * filter bank, then cepstra, log-mel bands or PLP, an optional energy column, and delta and
 * acceleration blocks. preset supplies the shared configuration and speechlike a deterministic
 * test signal. Most tests change one option and check extract's frame and column counts, its error
 * messages or exact values. One test recomputes cepstra in double precision from the library's own
 * window and filter-bank weights. The helpers dynamic and filled are tested directly at the end.
 */
#include "toolkit/src/features.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal/src/filterbank.h"
#include "signal/src/frequency.h"
#include "signal/src/window.h"

namespace talvo::toolkit::features {
namespace {

// Returns the bit pattern of a float, so comparisons demand exact equality and tell -0.0 from 0.0.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The native batch preset: 16 kHz, 512-sample frames every 80 samples.
FeatureOptions preset(std::uint8_t kind, std::uint8_t energy) {
  // Order 12 from 36 channels, with delta and acceleration on; each test picks the feature kind
  // and the energy column.
  return {.order = 12,
          .channels = 36,
          .frame_length = 512,
          .hop = 80.0f,
          .sample_rate_hz = 16000.0f,
          .minimum_bandwidth_hz = 400.0f,
          .warp = 1.0f,
          .kind = kind,
          .energy = energy,
          .include_dc = false,
          .delta = true,
          .acceleration = true};
}

// Deterministic signal of count samples at 16 kHz: a 220 Hz sine whose amplitude swings at 3 Hz
// between 0 and 0.6, plus small noise.
std::vector<float> speechlike(std::size_t count) {
  std::vector<float> out(count);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    // A 32-bit linear congruential step; the unsigned product wraps modulo 2^32 as the language
    // defines.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    // The top 24 bits of the state, scaled to [0, 1) and centred, give noise of at most ±0.025.
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (1 + std::sin(2 * M_PI * 3 * t)) +
                                0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  return out;
}

TEST(Extract, FrameAndColumnCounts) {
  const auto second = speechlike(16000);
  struct Row {
    const char* name;
    FeatureOptions options;
    std::size_t frames;
    std::size_t columns;
  };
  // With include_dc, log-mel output gains a c0 slot in the static block; order 20 widens that
  // block further.
  FeatureOptions log_mel_dc = preset(feature_log_mel, energy_decibels);
  log_mel_dc.include_dc = true;
  log_mel_dc.order = 20;
  FeatureOptions static_only = preset(feature_mfcc, energy_none);
  static_only.delta = static_only.acceleration = false;
  FeatureOptions acceleration_only = preset(feature_plp, energy_linear);
  acceleration_only.delta = false;
  FeatureOptions odd_hop = preset(feature_mfcc, energy_none);
  odd_hop.hop = 159.5f;
  // One second at hop 80 gives 16000 / 80 = 200 frames. Columns are the static width times the
  // number of enabled blocks: 12 × 3 = 36, 13 × 3 = 39 with energy, (20 + c0 + energy) × 3 = 66,
  // 12 alone, and (12 + 1) × 2 = 26 with acceleration only.
  const std::vector<Row> rows = {
      {"MFCC preset", preset(feature_mfcc, energy_none), 200, 36},
      {"MFCC with linear energy", preset(feature_mfcc, energy_linear), 200, 39},
      {"PLP preset", preset(feature_plp, energy_none), 200, 36},
      {"PLP with energy", preset(feature_plp, energy_decibels), 200, 39},
      {"log-mel with c0 slot and energy", log_mel_dc, 200, 66},
      {"static only", static_only, 200, 12},
      {"acceleration without delta", acceleration_only, 200, 26},
      {"fractional hop", odd_hop, 100, 36},  // trunc(16000 / 159.5) = 100
  };
  for (const auto& row : rows) {
    auto features = extract(second, row.options);
    ASSERT_TRUE(features.ok()) << row.name << ": " << features.error().message;
    EXPECT_EQ(features->frames, row.frames) << row.name;
    EXPECT_EQ(features->columns, row.columns) << row.name;
    // values is a dense frame-major matrix, so its size must be frames × columns.
    ASSERT_EQ(features->values.size(), row.frames * row.columns) << row.name;
    for (float v : features->values) ASSERT_TRUE(std::isfinite(v)) << row.name;
  }
}

// 79 samples is less than one 80-sample hop, so no frame is produced. The column count still comes
// from the options: 39 with linear energy, and 36 for PLP without energy even on an empty signal.
TEST(Extract, ShortSignalGivesNoFrames) {
  auto features = extract(std::vector<float>(79, 0.5f), preset(feature_mfcc, energy_linear));
  ASSERT_TRUE(features.ok());
  EXPECT_EQ(features->frames, 0u);
  EXPECT_EQ(features->columns, 39u);
  EXPECT_TRUE(features->values.empty());
  EXPECT_EQ(extract({}, preset(feature_plp, energy_none))->columns, 36u);
}

// Every rejected setting gives one shared message, except an FFT length beyond the legacy range.
// The rows cover a hop below one sample or NaN, a warp too small or too large, zero or huge sizes,
// a non-positive sample rate, a negative bandwidth and a NaN in the signal.
TEST(Extract, RefusesInvalidSettings) {
  const std::string invalid = "invalid feature extraction parameters or signal";
  const auto base = preset(feature_mfcc, energy_none);
  struct Row {
    const char* name;
    FeatureOptions options;
    std::vector<float> signal;
    std::string message;
  };
  // Copies the preset and applies one change, so each row differs from a valid configuration in
  // exactly one field.
  auto with = [&](auto change) {
    FeatureOptions o = base;
    change(o);
    return o;
  };
  const std::vector<float> fine(1000, 0.1f);
  const std::vector<Row> rows = {
      {"hop 0.5", with([](FeatureOptions& o) { o.hop = 0.5f; }), fine, invalid},
      {"hop NaN", with([](FeatureOptions& o) { o.hop = NAN; }), fine, invalid},
      {"warp 0.2", with([](FeatureOptions& o) { o.warp = 0.2f; }), fine, invalid},
      {"warp 4.5", with([](FeatureOptions& o) { o.warp = 4.5f; }), fine, invalid},
      {"order 0", with([](FeatureOptions& o) { o.order = 0; }), fine, invalid},
      {"order 2^31 - 1", with([](FeatureOptions& o) { o.order = 2147483647; }), fine, invalid},
      {"channels 0", with([](FeatureOptions& o) { o.channels = 0; }), fine, invalid},
      {"frame length 0", with([](FeatureOptions& o) { o.frame_length = 0; }), fine, invalid},
      {"sample rate 0", with([](FeatureOptions& o) { o.sample_rate_hz = 0.0f; }), fine, invalid},
      {"negative bandwidth", with([](FeatureOptions& o) { o.minimum_bandwidth_hz = -1.0f; }), fine, invalid},
      {"NaN sample", base, {0.1f, NAN, 0.2f}, invalid},
      // Frames whose FFT would exceed 2^29 points.
      {"frame length 2^29 + 1", with([](FeatureOptions& o) { o.frame_length = 536870913; }), fine,
       "FFT length must be a positive power of two within the legacy range"},
  };
  for (const auto& row : rows) {
    auto features = extract(row.signal, row.options);
    ASSERT_FALSE(features.ok()) << row.name;
    EXPECT_EQ(features.error().message, row.message) << row.name;
  }
}

// 4000 samples at hop 80 give 50 frames for every frame length, because the frame count depends
// only on the hop. Lengths 1 and 513 exercise padding to a power of two; 513 needs a 1024-point
// transform.
TEST(Extract, OddFrameLengthsAndSmallBanks) {
  const auto signal = speechlike(4000);
  for (std::size_t frame_length : {1u, 400u, 512u, 513u}) {
    FeatureOptions options = preset(feature_mfcc, energy_linear);
    options.frame_length = frame_length;
    auto features = extract(signal, options);
    ASSERT_TRUE(features.ok()) << frame_length << ": " << features.error().message;
    EXPECT_EQ(features->frames, 50u);
  }
  // 10 channels for 12 log-mel bands: 13 filters are built.
  FeatureOptions options = preset(feature_log_mel, energy_none);
  options.channels = 10;
  EXPECT_TRUE(extract(signal, options).ok());
}

TEST(Extract, EnergyColumnIsTheWindowedRms) {
  // Constant 1.0, frames of 4 every 4 samples: frame 0 is centred on sample
  // 0, so window positions 0 and 1 read zeros.
  FeatureOptions options = preset(feature_mfcc, energy_linear);
  options.frame_length = 4;
  options.hop = 4.0f;
  options.delta = options.acceleration = false;
  auto features = extract(std::vector<float>(12, 1.0f), options);
  ASSERT_TRUE(features.ok());
  ASSERT_EQ(features->frames, 3u);
  // The expected values follow the library's addition order, with the window values summed because
  // every sample is 1.0, so the float results match bit for bit. Frame 0 covers samples -2 to 1
  // and sees only w[2] and w[3], while frame 1 covers samples 2 to 5, all inside the signal.
  const auto w = *signal::window::generate_with(signal::Window::Blackman, 4, false);
  const float first = std::sqrt((w[2] + w[3]) / 4.0f);
  const float middle = std::sqrt((((w[0] + w[1]) + w[2]) + w[3]) / 4.0f);
  // Rows are 13 wide (12 coefficients plus energy, no dynamic blocks), so the energy of frame 0 is
  // at index 12 and that of frame 1 at 25.
  EXPECT_EQ(bits(features->values[12]), bits(first));
  EXPECT_EQ(bits(features->values[13 + 12]), bits(middle));

  options.energy = energy_decibels;
  auto silent = extract(std::vector<float>(12, 0.0f), options);
  ASSERT_TRUE(silent.ok());
  // Decibel energy of an all-zero frame is expected to be -infinity, with no floor applied.
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(silent->values[f * 13 + 12], -std::numeric_limits<float>::infinity());
}

TEST(Extract, DynamicBlocksUseZeroOutsideTheSignal) {
  FeatureOptions options = preset(feature_mfcc, energy_linear);
  // Each row holds 13 statics (12 coefficients plus energy), then 13 deltas, then 13
  // accelerations.
  auto features = extract(speechlike(800), options);  // 10 frames
  ASSERT_TRUE(features.ok());
  const std::size_t m = 13;
  const std::size_t c = features->columns;
  const auto at = [&](std::size_t frame, std::size_t column) { return features->values[frame * c + column]; };
  for (std::size_t j = 0; j < m; ++j) {
    // delta[0] = -0.5 * 0 + 0 * static[0] + 0.5 * static[1]
    const float delta0 = ((0.0f * at(0, j)) + 0.5f * at(1, j));
    // Adding 0.0f and summing in this order reproduces the expected float arithmetic, including
    // turning -0.0 into +0.0, so the bits can be compared.
    EXPECT_EQ(bits(at(0, m + j)), bits(0.0f + delta0)) << j;
    // acceleration[5] = 0.25 s[3] + 0 s[4] - 0.5 s[5] + 0 s[6] + 0.25 s[7]
    float acceleration = 0.0f;
    // Frame 5 is far enough from both ends of the 10 frames that all five taps, frames 3 to 7,
    // fall inside the signal.
    acceleration = acceleration + 0.25f * at(3, j);
    acceleration = acceleration + 0.0f * at(4, j);
    acceleration = acceleration + -0.5f * at(5, j);
    acceleration = acceleration + 0.0f * at(6, j);
    acceleration = acceleration + 0.25f * at(7, j);
    EXPECT_EQ(bits(at(5, 2 * m + j)), bits(acceleration)) << j;
  }

  // A single frame: every delta is 0 and every acceleration -0.5 x static.
  auto single = extract(speechlike(80), options);
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->frames, 1u);
  for (std::size_t j = 0; j < m; ++j) {
    EXPECT_EQ(single->values[m + j], 0.0f) << j;
    // Both neighbours lie outside the signal and read as zero, so only the centre tap -0.5
    // contributes.
    EXPECT_EQ(bits(single->values[2 * m + j]), bits(0.0f + -0.5f * single->values[j])) << j;
  }
}

TEST(Extract, LogMelBandsFloorAndFollowTheTone) {
  FeatureOptions options = preset(feature_log_mel, energy_none);
  // Order 35 with no dynamic blocks makes each row exactly 35 band values.
  options.order = 35;
  options.delta = options.acceleration = false;
  auto silent = extract(std::vector<float>(800, 0.0f), options);
  ASSERT_TRUE(silent.ok());
  // Every band of silence must sit exactly at the floor of -15, the same floor applied in
  // reference_cepstra.
  for (float v : silent->values) EXPECT_EQ(v, -15.0f);

  // A 1 kHz tone is loudest in the band centred nearest 1 kHz.
  std::vector<float> tone(1600);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 16000.0));
  auto features = extract(tone, options);
  ASSERT_TRUE(features.ok());
  const auto centres = *signal::frequency::mel_space(36, 50.0f, 8000.0f);
  // Frame 10 spans samples 800 - 256 = 544 to 1055, inside the 1600-sample tone, so no zero
  // padding affects it.
  const std::size_t frame = 10;
  std::size_t loudest = 0;
  for (std::size_t b = 0; b < 35; ++b) {
    if (features->values[frame * 35 + b] > features->values[frame * 35 + loudest]) loudest = b;
  }
  // The tolerance is half the distance between the neighbouring centres, so the peak must fall in
  // the band nearest 1 kHz.
  EXPECT_NEAR(centres[loudest], 1000.0, 0.5 * (centres[loudest + 1] - centres[loudest - 1]));

  // With c0 asked for, log-mel leaves that slot at 0.
  options.order = 12;
  options.include_dc = true;
  auto with_dc = extract(tone, options);
  ASSERT_TRUE(with_dc.ok());
  EXPECT_EQ(with_dc->columns, 13u);
  for (std::size_t f = 0; f < with_dc->frames; ++f) EXPECT_EQ(with_dc->values[f * 13 + 12], 0.0f);
}

// The cepstra of one frame recomputed in 64 bits with exact mathematics:
// window, DFT, magnitudes, the library's own filter weights, logarithm (or
// 0.33 power), floor, orthonormal DCT.
std::vector<double> reference_cepstra(const std::vector<float>& signal, const FeatureOptions& o, std::size_t frame) {
  // The transform length is the frame length rounded up to a power of two; 400 gives 512 points
  // and 257 bins.
  const std::size_t p = std::bit_ceil(o.frame_length);
  const std::size_t bins = p / 2 + 1;
  // At least order + 1 filters are used, so 10 channels with order 12 give 13, as the small-bank
  // test relies on.
  const std::size_t filters = std::max(o.channels, o.order + 1);
  const float nyquist = o.sample_rate_hz * 0.5f;
  const bool plp = o.kind == feature_plp;
  // Mel filters run from 50 Hz to Nyquist with the options' warp and minimum bandwidth; the PLP
  // bank takes only the bin count, the filter count and Nyquist.
  const auto bank = plp ? *signal::FilterBank::plp(bins, filters, nyquist)
                        : *signal::FilterBank::mel(bins, filters, {50.0f, nyquist, o.warp, o.minimum_bandwidth_hz},
                                                   nyquist);
  const auto w = *signal::window::generate_with(signal::Window::Blackman, o.frame_length, false);
  // Frames are centred on frame × hop, computed in float and truncated. Frame 7 at hop 80 with a
  // 400-sample frame therefore starts at 560 - 200 = 360.
  const auto first = static_cast<long>(static_cast<float>(frame) * o.hop) - static_cast<long>(o.frame_length / 2);
  std::vector<double> x(p, 0.0);
  for (std::size_t i = 0; i < o.frame_length; ++i) {
    const long index = first + static_cast<long>(i);
    // Samples outside the signal stay zero, and positions from frame_length up to p are the
    // padding.
    if (index >= 0 && index < static_cast<long>(signal.size())) x[i] = w[i] * static_cast<double>(signal[index]);
  }
  std::vector<double> bands(filters);
  for (std::size_t f = 0; f < filters; ++f) {
    double sum = 0.0;
    for (std::size_t k = bank.ranges[f].first; k < bank.ranges[f].second; ++k) {
      std::complex<double> bin;
      // A direct DFT restricted to each filter's bin range. n·k is reduced modulo p before the
      // division, which keeps the angle small and accurate.
      for (std::size_t n = 0; n < p; ++n) bin += x[n] * std::polar(1.0, -2.0 * M_PI * double(n * k % p) / double(p));
      sum += bank.weights[f][k] * std::abs(bin);
    }
    // PLP bands take the 0.33 power and mel bands the log offset by 1e-15; both are floored at
    // -15, and log(1e-15) ≈ -34.5 shows the floor applies to silent bands.
    bands[f] = std::max(plp ? std::pow(sum, 0.33) : std::log(sum + 1e-15), -15.0);
  }
  std::vector<double> cepstra;
  // Coefficients 1 to order of an orthonormal DCT-II; c0 is omitted, matching the 12 columns
  // compared.
  for (std::size_t k = 1; k <= o.order; ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < filters; ++j) sum += bands[j] * std::cos(M_PI * (j + 0.5) * k / double(filters));
    cepstra.push_back(sum * std::sqrt(2.0 / double(filters)));
  }
  return cepstra;
}

TEST(Extract, CepstraAgreeWithAnExactReference) {
  const auto signal = speechlike(2400);
  for (std::uint8_t kind : {feature_mfcc, feature_plp}) {
    FeatureOptions options = preset(kind, energy_none);
    options.frame_length = 400;  // padded to a 512-point transform
    options.delta = options.acceleration = false;
    auto features = extract(signal, options);
    ASSERT_TRUE(features.ok());
    // 2400 samples give 30 frames. Frames 0 and 29 run past the start and the end of the signal,
    // and frame 7 lies wholly inside it.
    for (std::size_t frame : {0u, 7u, 29u}) {
      const auto expected = reference_cepstra(signal, options, frame);
      for (std::size_t j = 0; j < 12; ++j) {
        // The fast logarithm and cosine and the float pipeline keep within
        // 2e-4 of exact mathematics here; 2e-3 leaves margin while a frame
        // shifted by one sample or a wrong bin would still show.
        EXPECT_NEAR(features->values[frame * 12 + j], expected[j], 2e-3) << int(kind) << " frame " << frame << " c"
                                                                         << j + 1;
      }
    }
  }
}

// Two runs on the same input must agree bit for bit in every column, energy and dynamic blocks
// included, for every feature kind.
TEST(Extract, IsReproducibleToTheBit) {
  const auto signal = speechlike(8000);
  for (std::uint8_t kind : {feature_mfcc, feature_log_mel, feature_plp}) {
    auto first = extract(signal, preset(kind, energy_decibels));
    auto second = extract(signal, preset(kind, energy_decibels));
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(first->values.size(), second->values.size());
    for (std::size_t i = 0; i < first->values.size(); ++i) {
      ASSERT_EQ(bits(first->values[i]), bits(second->values[i])) << int(kind) << " " << i;
    }
  }
}

TEST(Dynamic, WritesOneBlockAtItsOffset) {
  // Three frames of two columns, written into rows of five at offset 3.
  const std::vector<float> statics = {1, 2, 3, 4, 5, 6};
  std::vector<float> out(15, -1.0f);
  const float weights[] = {-0.5f, 0.0f, 0.5f};
  // The call passes the statics, 3 frames, 2 columns, the weights, the output, a row width of 5
  // and an offset of 3. Frame 0 gets 0.5 × {3,4} = {1.5,2}, frame 1 gets 0.5 × ({5,6} - {1,2}) =
  // {2,2}, and frame 2 gets -0.5 × {3,4} = {-1.5,-2}. All other cells keep their -1.
  dynamic(statics, 3, 2, weights, out, 5, 3);
  EXPECT_EQ(out, (std::vector<float>{-1, -1, -1, 1.5f, 2, -1, -1, -1, 2, 2, -1, -1, -1, -1.5f, -2}));
}

// filled yields, once dereferenced, a vector of n value-initialised elements; for complex<float>
// only the count is checked.
TEST(Filled, GivesZeros) {
  EXPECT_EQ(*filled<float>(3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(filled<std::complex<float>>(2)->size(), 2u);
}

}  // namespace
}  // namespace talvo::toolkit::features
