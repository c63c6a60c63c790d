/*
 * Implements the work behind the Python Wave, Audio, AudioOptions and DitherSequence classes.
 * Settings are checked first: boundary and kernel codes above 1 are refused before anything is
 * copied into the toolkit's types. Preparation with a Python callable wraps it in a
 * CallableUniform, runs toolkit::audio::prepare, and then lets an exception the callable raised
 * replace the toolkit's outcome. With a DitherSequence, the toolkit result passes straight
 * through. Results coming back from the toolkit or the WAVE reader have their sample vectors
 * moved, while the accessors hand out copies.
 */
#include "python/src/api/audio.h"

#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace talvo::python::api::audio {
namespace {

constexpr Message invalid_encoding{"invalid wave encoding"};
constexpr Message invalid_boundary{"invalid boundary policy"};
constexpr Message invalid_kernel{"invalid kernel policy"};

// The draw stands for a failure the toolkit refuses like any invalid draw.
constexpr float failed_draw = std::numeric_limits<float>::quiet_NaN();

// A Python exception raised by `uniform` wins over whatever the toolkit made
// of the failed draw.
template <class T>
Result<T, PrepareError> with_callable_failure(Result<T, SignalError> result, const CallableUniform& uniform) {
  // The stored exception is checked before the result, so it is returned even when prepare reports
  // success.
  if (uniform.raised()) return fail(*uniform.raised());
  if (!result) return fail(result.error());
  return std::move(result).value();
}

}  // namespace

float CallableUniform::next_uniform() {
  // On failure, the error that call0 returns is kept in raised_ and later raised unchanged by
  // with_callable_failure.
  auto called = function_.call0();
  if (!called) {
    raised_ = std::move(called).error();
    return failed_draw;
  }
  // PyFloat_AsDouble returns -1.0 with an error set when conversion fails, but -1.0 alone is an
  // ordinary draw, hence both checks.
  const double value = PyFloat_AsDouble(called.value().get());
  if (value == -1.0 && PyErr_Occurred()) {
    // The conversion's own error is not the caller's concern: the draw is
    // reported as invalid.
    PyErr_Clear();
    // Only the flag is kept and no exception is stored, so the toolkit's own error for the NaN
    // draw is what the caller receives.
    returned_non_number_ = true;
    return failed_draw;
  }
  // Rounded to 32 bits before the range check, as every draw is a float.
  return static_cast<float>(value);
}

Result<toolkit::AudioOptions, Message> core_options(const AudioOptions& options) {
  // Boundary is checked before kernel, so when both codes are bad the boundary message is
  // reported.
  if (options.boundary > 1) return fail(invalid_boundary);
  if (options.kernel > 1) return fail(invalid_kernel);
  toolkit::AudioOptions core;
  // Rates of 2^31 and above wrap to negative values, which preparation refuses.
  if (options.output_sample_rate) core.output_sample_rate = static_cast<std::int32_t>(*options.output_sample_rate);
  core.dither_level = options.dither_level;
  core.normalize = options.normalize;
  // After the checks above, each code is 0 or 1, so the 8-bit cast keeps its value.
  core.boundary = static_cast<std::uint8_t>(options.boundary);
  core.kernel = static_cast<std::uint8_t>(options.kernel);
  return core;
}

toolkit::Audio core_audio(const Wave& wave) {
  // wave is const, so its samples are copied into the toolkit input.
  return toolkit::Audio{wave.samples, static_cast<std::int32_t>(wave.sample_rate)};
}

Audio from_core(toolkit::Audio audio) {
  return Audio{std::move(audio.samples), static_cast<std::uint32_t>(audio.sample_rate)};
}

signal::DecodedWave decoded(const Wave& wave) {
  return signal::DecodedWave{wave.samples, wave.sample_rate, wave.bits_per_sample, wave.channels, wave.is_float};
}

Result<Wave, Message> wave_create(std::uint32_t sample_rate, std::uint16_t bits_per_sample, std::uint16_t channels,
                                  std::uint32_t encoding, std::vector<float> samples) {
  // Only 0 (PCM) and 1 (float) are accepted; the rate, bit depth and channel count are stored
  // without checks.
  if (encoding != ENCODING_PCM && encoding != ENCODING_FLOAT) return fail(invalid_encoding);
  return Wave{std::move(samples), sample_rate, bits_per_sample, channels, encoding == ENCODING_FLOAT};
}

std::uint32_t wave_encoding(const Wave& wave) { return wave.is_float ? ENCODING_FLOAT : ENCODING_PCM; }

Result<void, Message> wave_set_encoding(Wave& wave, std::uint32_t encoding) {
  if (encoding != ENCODING_PCM && encoding != ENCODING_FLOAT) return fail(invalid_encoding);
  wave.is_float = encoding == ENCODING_FLOAT;
  return {};
}

// This is a copy, so a change made in Python takes effect only through wave_set_samples.
std::vector<float> wave_samples(const Wave& wave) { return wave.samples; }
void wave_set_samples(Wave& wave, std::vector<float> samples) { wave.samples = std::move(samples); }

Result<Wave, IoError> wave_read(const std::vector<std::uint8_t>& bytes, std::size_t maximum_frames) {
  auto read = signal::wave::read(std::span<const std::uint8_t>(bytes), maximum_frames);
  if (!read) return fail(read.error());
  signal::DecodedWave& wave = read.value();
  // The decoded samples are moved into the Wave rather than copied again.
  return Wave{std::move(wave.samples), wave.sample_rate, wave.bits_per_sample, wave.channels, wave.is_float};
}

Audio audio_create(std::uint32_t sample_rate, std::vector<float> samples) {
  return Audio{std::move(samples), sample_rate};
}

std::vector<float> audio_samples(const Audio& audio) { return audio.samples; }
void audio_set_samples(Audio& audio, std::vector<float> samples) { audio.samples = std::move(samples); }

Result<Audio, PrepareError> audio_prepare(const Wave& wave, const AudioOptions& options,
                                          const callbacks::Function& uniform) {
  auto core = core_options(options);
  if (!core) return fail(core.error());
  // draws holds a reference to uniform, so it must not outlive this call; its recorded failure is
  // read only after prepare returns.
  CallableUniform draws(uniform);
  auto prepared = with_callable_failure(toolkit::audio::prepare(core_audio(wave), core.value(), draws), draws);
  if (!prepared) return fail(std::move(prepared).error());
  return from_core(std::move(prepared).value());
}

Result<Audio, PrepareError> audio_prepare_with_sequence(const Wave& wave, const AudioOptions& options,
                                                        DitherSequence& sequence) {
  auto core = core_options(options);
  if (!core) return fail(core.error());
  // The sequence is passed by reference, so the draws prepare takes come from the caller's
  // sequence itself.
  auto prepared = toolkit::audio::prepare(core_audio(wave), core.value(), sequence);
  if (!prepared) return fail(prepared.error());
  return from_core(std::move(prepared).value());
}

AudioOptions audio_options_create() { return AudioOptions{}; }

DitherSequence dither_windows() { return DitherSequence::windows(); }
DitherSequence dither_linux_gnu() { return DitherSequence::linux_gnu(); }
double dither_next_uniform(DitherSequence& sequence) { return sequence.next_uniform(); }

}  // namespace talvo::python::api::audio
