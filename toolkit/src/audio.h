// Audio preparation: turns decoded audio into the signal that feature
// extraction reads. It checks the samples and settings, optionally scales
// the peak to 1, optionally adds uniform dither, and resamples to the wanted
// output rate.
//
// Dither draws come from a uniform source: a caller-supplied UniformSource
// (the Python layer wraps its `uniform` callable in one) or a reproducible
// DitherSequence imitating the rand() of the Microsoft C library or the
// random() of the GNU C library. Exactly one draw is made per sample, and
// only when the dither level is above 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::toolkit {

struct Audio {
  std::vector<float> samples;
  std::int32_t sample_rate = 0;  // hertz
};

struct AudioOptions {
  std::optional<std::int32_t> output_sample_rate = std::nullopt;  // hertz; absent keeps the input rate
  float dither_level = 0.0f;                       // peak dither amplitude; 0 or below adds none
  bool normalize = false;                          // scale the largest magnitude to 1
  std::uint8_t boundary = 0;                       // resampling boundary policy, 0 or 1
  std::uint8_t kernel = 0;                         // resampling kernel policy, 0 or 1
};

namespace audio {

// A source of dither draws from 0 to 1. A draw that cannot be made (the
// source's own failure, such as a Python exception or a value that is not a
// number) is reported as NaN; the source keeps whatever it must report
// itself, and preparation then fails with "audio dither draws must be in
// zero to one".
class UniformSource {
 public:
  virtual ~UniformSource() = default;
  virtual float next_uniform() = 0;
};

// A reproducible uniform generator whose state advances by one step per draw
// and persists between preparations.
class DitherSequence {
 public:
  enum class Kind : std::uint8_t { Windows, LinuxGnu };

  // rand() of the Microsoft C library from its initial state 1, divided by
  // its RAND_MAX 32767.
  static DitherSequence windows();
  // random() of the GNU C library after srandom(1), divided by 2^31.
  static DitherSequence linux_gnu();

  // Advances the sequence and returns the next draw, from 0 to 1.
  float next_uniform();

  Kind kind() const { return kind_; }

 private:
  explicit DitherSequence(Kind kind) : kind_(kind) {}
  std::uint32_t step_linux_gnu();

  Kind kind_;
  std::uint32_t state_ = 1;                 // Windows: the generator state
  std::array<std::int32_t, 31> table_{};    // LinuxGnu: the additive feedback table
  std::uint32_t index_ = 0;                 // LinuxGnu: the word updated next, 0 to 30
};

// Prepares `audio` with dither from `uniform`. Fails with "audio requires
// finite samples, finite dither and positive bounded sample rates", "audio
// dither draws must be in zero to one", "audio dither overflows" or a
// resampling error; draws already taken stay taken.
Result<Audio, SignalError> prepare(Audio audio, const AudioOptions& options, UniformSource& uniform);
Result<Audio, SignalError> prepare(Audio audio, const AudioOptions& options, DitherSequence& sequence);

}  // namespace audio
}  // namespace talvo::toolkit
