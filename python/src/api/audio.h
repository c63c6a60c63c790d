// What the audio classes do with their values: the recording (Wave), the
// prepared audio (Audio), the preparation settings (AudioOptions) and the
// reproducible dither generator (DitherSequence, the toolkit's own).
//
// The Python `uniform` callable becomes a draw source (CallableUniform) that
// the toolkit's audio preparation asks once per dithered sample. A draw that
// fails in Python ends the preparation as an invalid draw; the source keeps
// why it failed, so that the caller can raise the Python exception unchanged
// or its own message in place of the toolkit's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/callbacks.h"
#include "signal/src/wave.h"
#include "toolkit/src/audio.h"

namespace talvo::python::api::audio {

using toolkit::audio::DitherSequence;

inline constexpr std::uint32_t ENCODING_PCM = 0;
inline constexpr std::uint32_t ENCODING_FLOAT = 1;

// A recording as the WAVE reader gives it. Nothing ties the fields together;
// preparation reads only the samples and the rate.
struct Wave {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;  // hertz
  std::uint16_t bits_per_sample = 0;
  std::uint16_t channels = 0;
  bool is_float = false;
};

// Prepared audio; nothing is checked.
struct Audio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;  // hertz
};

// The preparation settings as Python sets them; the policy codes are narrowed
// (and checked) only when the settings are used.
struct AudioOptions {
  std::optional<std::uint32_t> output_sample_rate;  // hertz; None keeps the wave's rate
  float dither_level = 0.0f;
  std::uint32_t boundary = 0;
  std::uint32_t kernel = 0;
  bool normalize = false;
};

// Draws from a Python callable. A call that raises or returns something that
// is not a number yields NaN and is remembered.
class CallableUniform final : public toolkit::audio::UniformSource {
 public:
  explicit CallableUniform(const callbacks::Function& function) : function_(function) {}
  float next_uniform() override;

  // The exception raised by the callable, if any.
  const std::optional<PythonException>& raised() const { return raised_; }
  // Whether the callable returned something float() refuses.
  bool returned_non_number() const { return returned_non_number_; }

 private:
  const callbacks::Function& function_;
  std::optional<PythonException> raised_;
  bool returned_non_number_ = false;
};

using PrepareError = std::variant<SignalError, Message, PythonException>;

// The toolkit's settings for `options`: "invalid boundary policy", then
// "invalid kernel policy" for codes other than 0 and 1.
Result<toolkit::AudioOptions, Message> core_options(const AudioOptions& options);
// The toolkit's input for `wave`: its samples and its rate, read as a signed
// 32-bit number (so that rates of 2^31 and above are refused as too large).
toolkit::Audio core_audio(const Wave& wave);
Audio from_core(toolkit::Audio audio);
signal::DecodedWave decoded(const Wave& wave);

// Wave
Result<Wave, Message> wave_create(std::uint32_t sample_rate, std::uint16_t bits_per_sample, std::uint16_t channels,
                                  std::uint32_t encoding, std::vector<float> samples);
std::uint32_t wave_encoding(const Wave& wave);
Result<void, Message> wave_set_encoding(Wave& wave, std::uint32_t encoding);
std::vector<float> wave_samples(const Wave& wave);
void wave_set_samples(Wave& wave, std::vector<float> samples);
Result<Wave, IoError> wave_read(const std::vector<std::uint8_t>& bytes, std::size_t maximum_frames);

// Audio
Audio audio_create(std::uint32_t sample_rate, std::vector<float> samples);
std::vector<float> audio_samples(const Audio& audio);
void audio_set_samples(Audio& audio, std::vector<float> samples);
Result<Audio, PrepareError> audio_prepare(const Wave& wave, const AudioOptions& options,
                                          const callbacks::Function& uniform);
Result<Audio, PrepareError> audio_prepare_with_sequence(const Wave& wave, const AudioOptions& options,
                                                        DitherSequence& sequence);

// AudioOptions
AudioOptions audio_options_create();

// DitherSequence
DitherSequence dither_windows();
DitherSequence dither_linux_gnu();
double dither_next_uniform(DitherSequence& sequence);

}  // namespace talvo::python::api::audio
