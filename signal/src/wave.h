// RIFF/WAVE reading: the first channel of integer PCM (8 to 128 bits in whole
// bytes) or IEEE float (32 or 64 bits) audio, mono or stereo, as 32-bit
// floats in [-1, 1) for PCM.
//
// Unlike the rest of the signal library the reader returns IoError, because
// it reads files: format failures are of kind invalid data, a source shorter
// than the RIFF header is of kind unexpected end, and operating-system
// failures come as reported. Every size read from a header is checked against
// the bytes actually present before anything is allocated for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::signal {

struct DecodedWave {
  std::vector<float> samples;       // first channel, one value per sample frame
  std::uint32_t sample_rate = 0;    // hertz, 1 to 2147483647
  std::uint16_t bits_per_sample = 0;
  std::uint16_t channels = 0;       // 1 or 2
  bool is_float = false;            // IEEE float data rather than integer PCM
};

// A parsed "fmt " chunk.
struct WaveFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;  // bytes per sample frame
  bool is_float = false;
};

namespace wave {

// Reads the file at `path` through an 8 KiB buffer. More than
// `maximum_frames` sample frames fails with "WAVE frame budget exceeded"; a
// path holding a NUL byte is refused before anything is opened.
Result<DecodedWave, IoError> read_file(std::string path, std::uint64_t maximum_frames);

// Reads a whole RIFF/WAVE file held in memory; bytes after the RIFF container
// are ignored.
Result<DecodedWave, IoError> read(std::span<const std::uint8_t> bytes, std::uint64_t maximum_frames);

// Parses a "fmt " chunk body of 16, 18 or 40 bytes.
Result<WaveFormat, IoError> format(std::span<const std::uint8_t> body);

// The little-endian unsigned 32-bit integer in the first four bytes.
std::uint32_t integer(const std::uint8_t* bytes);

// An invalid-data I/O error carrying `message`.
IoError invalid(std::string_view message);

}  // namespace wave
}  // namespace talvo::signal
