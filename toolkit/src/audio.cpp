#include "toolkit/src/audio.h"

#include <algorithm>
#include <cmath>

#include "signal/src/resampling.h"

namespace talvo::toolkit::audio {
namespace {

constexpr std::uint64_t legacy_samples = 2147483647;

// Microsoft C library rand(): a 32-bit linear congruential generator whose
// output is bits 16 to 30 of the state.
constexpr std::uint32_t windows_multiplier = 214013;
constexpr std::uint32_t windows_increment = 2531011;
constexpr float windows_rand_max = 32767.0f;

// GNU C library random() type 3: additive feedback over 31 words with the
// second tap 3 words behind (28 ahead, modulo 31), seeded by a Lehmer
// generator and run 310 steps before its first output.
constexpr std::int64_t lehmer_multiplier = 16807;
constexpr std::int64_t lehmer_modulus = 2147483647;
constexpr std::uint32_t feedback_lag = 28;
constexpr std::uint32_t first_index = 3;
constexpr int discarded_steps = 310;
constexpr float gnu_scale = 2147483648.0f;  // 2^31

template <class Draw>
Result<Audio, SignalError> prepare_with(Audio audio, const AudioOptions& options, Draw&& draw) {
  std::vector<float>& samples = audio.samples;
  if (audio.sample_rate <= 0 || (options.output_sample_rate && *options.output_sample_rate <= 0) ||
      !std::isfinite(options.dither_level) || samples.size() > legacy_samples ||
      !std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    return fail(SignalError{"audio requires finite samples, finite dither and positive bounded sample rates"});
  }

  if (options.normalize && !samples.empty()) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    // An all-zero signal stays as it is.
    if (peak > 0.0f) {
      for (float& v : samples) v = v / peak;
    }
  }

  if (options.dither_level > 0.0f) {
    // sample += ((u - 0.5) * 2) * level, u uniform in [0, 1]
    for (float& v : samples) {
      const float u = draw();
      if (!std::isfinite(u) || u < 0.0f || u > 1.0f) {
        return fail(SignalError{"audio dither draws must be in zero to one"});
      }
      const auto centred = static_cast<float>((static_cast<double>(u) - 0.5) * 2.0);
      v = centred * options.dither_level + v;
      if (!std::isfinite(v)) return fail(SignalError{"audio dither overflows"});
    }
  }

  const std::int32_t output_rate = options.output_sample_rate.value_or(audio.sample_rate);
  if (output_rate != audio.sample_rate) {
    const float ratio = static_cast<float>(output_rate) / static_cast<float>(audio.sample_rate);
    auto resampled = signal::resampling::resample_with_kernel(samples, options.boundary, options.kernel, ratio);
    if (!resampled) return fail(resampled.error());
    samples = std::move(*resampled);
  }
  audio.sample_rate = output_rate;
  return audio;
}

}  // namespace

DitherSequence DitherSequence::windows() { return DitherSequence(Kind::Windows); }

DitherSequence DitherSequence::linux_gnu() {
  DitherSequence sequence(Kind::LinuxGnu);
  std::int64_t word = 1;
  sequence.table_[0] = 1;
  for (std::size_t i = 1; i < sequence.table_.size(); ++i) {
    word = (lehmer_multiplier * word) % lehmer_modulus;
    sequence.table_[i] = static_cast<std::int32_t>(word);
  }
  sequence.index_ = first_index;
  for (int i = 0; i < discarded_steps; ++i) sequence.step_linux_gnu();
  return sequence;
}

std::uint32_t DitherSequence::step_linux_gnu() {
  const std::uint32_t tap = (index_ + feedback_lag) % table_.size();
  // Wrapping 32-bit addition, done on unsigned words.
  const std::uint32_t sum = static_cast<std::uint32_t>(table_[index_]) + static_cast<std::uint32_t>(table_[tap]);
  table_[index_] = static_cast<std::int32_t>(sum);
  index_ = (index_ + 1) % table_.size();
  return sum >> 1;
}

float DitherSequence::next_uniform() {
  if (kind_ == Kind::Windows) {
    state_ = state_ * windows_multiplier + windows_increment;
    return static_cast<float>((state_ >> 16) & 0x7FFFu) / windows_rand_max;
  }
  // A value just below 2^31 rounds to 2^31 as a float, giving exactly 1.
  return static_cast<float>(step_linux_gnu()) / gnu_scale;
}

Result<Audio, SignalError> prepare(Audio audio, const AudioOptions& options, UniformSource& uniform) {
  return prepare_with(std::move(audio), options, [&uniform] { return uniform.next_uniform(); });
}

Result<Audio, SignalError> prepare(Audio audio, const AudioOptions& options, DitherSequence& sequence) {
  return prepare_with(std::move(audio), options, [&sequence] { return sequence.next_uniform(); });
}

}  // namespace talvo::toolkit::audio
