/*
 * Parses RIFF/WAVE audio and decodes its first channel to floats, from memory (MemorySource) or
 * from a file descriptor (FileSource). Both sources offer the same position, seek_end, seek and
 * read_exact calls, which the template read_from drives. read_from notes the start, measures the
 * end, then seeks back. It reads the 12-byte header and walks the chunks in one pass, collecting
 * the single "fmt " chunk (parsed by format) and the single data chunk. It then checks the frame
 * count against both budgets before allocating, and decodes frame by frame with SampleDecoder.
 */
#include "signal/src/wave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "base/src/path.h"

namespace talvo::signal::wave {
namespace {

// Overflow checks are written as a > max_offset - b so that a + b is never formed when it would
// wrap.
constexpr std::uint64_t max_offset = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t legacy_frames = 2147483647;
constexpr std::size_t header_size = 12;
constexpr std::size_t chunk_header_size = 8;
constexpr std::size_t file_buffer_size = 8192;
// The largest sample frame: two channels of 128-bit PCM.
constexpr std::size_t max_block_align = 32;

constexpr std::uint16_t tag_pcm = 1;
constexpr std::uint16_t tag_float = 3;
constexpr std::uint16_t tag_extensible = 0xFFFE;
// The fields of the standard extensible sub-format GUID after its first two
// bytes, which carry the format code.
constexpr std::uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

IoError short_read() { return IoError::unexpected_eof("failed to fill whole buffer"); }

// Little-endian: bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// A byte array read like a file: seeking past the end is allowed, reading
// there is a short read.
class MemorySource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint64_t, IoError> position() { return position_; }
  Result<std::uint64_t, IoError> seek_end() { return position_ = bytes_.size(); }
  // Any position is accepted, even past the end; read_exact then reports the short read.
  Result<void, IoError> seek(std::uint64_t position) {
    position_ = position;
    return {};
  }
  Result<void, IoError> read_exact(std::uint8_t* out, std::size_t count) {
    // Testing position_ > size first keeps size - position_ from wrapping below zero.
    if (position_ > bytes_.size() || bytes_.size() - position_ < count) {
      // A failed read leaves the position at the end, so later reads fail as well.
      position_ = bytes_.size();
      return fail(short_read());
    }
    std::memcpy(out, bytes_.data() + position_, count);
    position_ += count;
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// An open file read through an 8 KiB buffer; a seek drops the buffer. The
// descriptor is closed when the source goes, on every return path.
class FileSource {
 public:
  // Takes ownership of the descriptor; copying is deleted so it is closed exactly once.
  explicit FileSource(int descriptor) : descriptor_(descriptor) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { ::close(descriptor_); }

  Result<std::uint64_t, IoError> position() { return position_; }
  // Moves the OS offset to the end and drops buffered bytes; read_from seeks back to the start
  // before reading.
  Result<std::uint64_t, IoError> seek_end() {
    const off_t end = ::lseek(descriptor_, 0, SEEK_END);
    if (end < 0) return fail(IoError::from_os(errno));
    filled_ = used_ = 0;
    return position_ = static_cast<std::uint64_t>(end);
  }
  Result<void, IoError> seek(std::uint64_t position) {
    // off_t is signed, so larger positions are refused with EINVAL instead of turning negative.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return fail(IoError::from_os(EINVAL));
    }
    if (::lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) < 0) return fail(IoError::from_os(errno));
    filled_ = used_ = 0;
    position_ = position;
    return {};
  }
  // Refills the buffer only once it is used up. An interrupted read retries, and a read of zero
  // bytes is the end of file. position_ counts bytes handed out, not bytes pulled from the
  // descriptor, so it stays the logical offset. On failure `out` may already hold part of the
  // request.
  Result<void, IoError> read_exact(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
      if (used_ == filled_) {
        const ssize_t got = ::read(descriptor_, buffer_, sizeof buffer_);
        if (got < 0) {
          if (errno == EINTR) continue;
          return fail(IoError::from_os(errno));
        }
        if (got == 0) return fail(short_read());
        filled_ = static_cast<std::size_t>(got);
        used_ = 0;
      }
      const std::size_t take = std::min(count, filled_ - used_);
      std::memcpy(out, buffer_ + used_, take);
      used_ += take;
      out += take;
      count -= take;
      position_ += take;
    }
    return {};
  }

 private:
  int descriptor_;
  std::uint8_t buffer_[file_buffer_size];
  // filled_ counts valid bytes in buffer_ and used_ counts those already handed out; equal values
  // mean the buffer is empty.
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

// Converts the first channel's sample at the start of a frame.
class SampleDecoder {
 public:
  // scale_ is 2^(bits - 1), for example 32768 for 16 bits, so full-scale negative PCM maps to
  // -1.0.
  explicit SampleDecoder(const WaveFormat& format)
      : is_float_(format.is_float),
        bytes_(format.bits_per_sample / 8u),
        scale_(std::ldexp(1.0, format.bits_per_sample - 1)) {}

  float operator()(const std::uint8_t* sample) const {
    if (is_float_) {
      // format() admits only 32- or 64-bit float, so any other width here is 8 bytes. memcpy
      // avoids reading through a misaligned pointer.
      if (bytes_ == 4) {
        float value;
        std::memcpy(&value, sample, sizeof value);
        return value;
      }
      double value;
      std::memcpy(&value, sample, sizeof value);
      return static_cast<float>(value);
    }
    // 8-bit PCM is unsigned with its zero at 128.
    if (bytes_ == 1) return static_cast<float>((static_cast<double>(sample[0]) - 128.0) * 0.0078125);
    // Bytes 0x00 0x80 give -32768 and so -1.0.
    if (bytes_ == 2) {
      const auto value = static_cast<std::int16_t>(u16(sample));
      return static_cast<float>(static_cast<double>(value) / scale_);
    }
    // Wider PCM: sign-extend up to 128 bits; the conversion to double rounds
    // to nearest where the value has more than 53 significant bits.
    unsigned __int128 raw = 0;
    // Starts from the last, most significant byte. For 24 bits, FF FF FF gives raw 0xFFFFFF, shift
    // 104, and sign-extended -1, which divides to -1 / 2^23.
    for (unsigned i = bytes_; i-- > 0;) raw = (raw << 8) | sample[i];
    const unsigned shift = 128 - 8 * bytes_;
    const auto value = static_cast<__int128>(raw << shift) >> shift;
    return static_cast<float>(static_cast<double>(value) / scale_);
  }

 private:
  bool is_float_;
  unsigned bytes_;
  double scale_;  // 2^(bits - 1)
};

template <class Source>
Result<DecodedWave, IoError> read_from(Source& source, std::uint64_t maximum_frames) {
  auto start_or = source.position();
  if (!start_or) return fail(start_or.error());
  const std::uint64_t start = *start_or;
  // start + 12 must be representable before any header offset is computed.
  if (start > max_offset - header_size) return fail(invalid("RIFF header offset overflow"));

  auto end_or = source.seek_end();
  if (!end_or) return fail(end_or.error());
  const std::uint64_t end = *end_or;
  // The source is returned to the start because seek_end moved it.
  if (auto sought = source.seek(start); !sought) return fail(sought.error());

  std::uint8_t header[header_size];
  if (auto got = source.read_exact(header, sizeof header); !got) return fail(got.error());
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return fail(invalid("expected RIFF/WAVE header"));
  }
  // riff_size counts from byte 8. A container at offset 0 with riff_size 36 ends at 44.
  const std::uint64_t riff_size = integer(header + 4);
  if (start + 8 > max_offset - riff_size) return fail(invalid("RIFF size overflow"));
  const std::uint64_t container_end = start + 8 + riff_size;
  // The container must cover its own 12-byte header and lie within the bytes actually present.
  if (container_end < start + header_size || container_end > end) return fail(invalid("truncated RIFF container"));
  if (container_end == start + header_size) return fail(invalid("missing WAVE format chunk"));

  std::optional<WaveFormat> found_format;
  std::optional<std::uint64_t> data_size;
  std::uint64_t data_offset = 0;
  std::uint64_t chunk = start + header_size;
  for (;;) {
    // chunk never passes container_end, so this subtraction cannot wrap.
    if (container_end - chunk < chunk_header_size) return fail(invalid("truncated RIFF chunk header"));
    if (auto sought = source.seek(chunk); !sought) return fail(sought.error());
    std::uint8_t chunk_header[chunk_header_size];
    if (auto got = source.read_exact(chunk_header, sizeof chunk_header); !got) return fail(got.error());
    const std::uint64_t size = integer(chunk_header + 4);
    // Checks overflow first, then that the chunk body ends within the container.
    if (chunk + chunk_header_size > max_offset - size || chunk + chunk_header_size + size > container_end) {
      return fail(invalid("truncated RIFF chunk"));
    }
    const std::uint64_t chunk_end = chunk + chunk_header_size + size;
    const bool is_data = std::memcmp(chunk_header, "data", 4) == 0;
    if (is_data) {
      if (data_size) return fail(invalid("multiple WAVE data chunks are unsupported"));
      data_size = size;
      data_offset = chunk + chunk_header_size;
    } else if (std::memcmp(chunk_header, "fmt ", 4) == 0) {
      // Only these three body sizes are read, and 40 is the largest, matching the body buffer. A
      // second format chunk is refused.
      if (found_format || (size != 16 && size != 18 && size != 40)) {
        return fail(invalid("duplicate or unsupported WAVE format chunk"));
      }
      std::uint8_t body[40];
      if (auto got = source.read_exact(body, size); !got) return fail(got.error());
      // Chunks other than data and "fmt " are skipped by seeking past them, without reading their
      // bodies.
      auto parsed = format(std::span<const std::uint8_t>(body, size));
      if (!parsed) return fail(parsed.error());
      found_format = *parsed;
    }
    // Odd chunks carry one pad byte, except a data chunk that closes the
    // container exactly: writers commonly leave that pad out.
    if (is_data && chunk_end == container_end) break;
    // A 3-byte chunk takes one pad byte, so the next header starts at chunk_end + 1.
    const std::uint64_t pad = size % 2;
    if (chunk_end > max_offset - pad || chunk_end + pad > container_end) {
      return fail(invalid("missing RIFF chunk padding"));
    }
    chunk = chunk_end + pad;
    // Otherwise the loop goes on, and fewer than 8 remaining bytes fail as a truncated chunk
    // header.
    if (chunk == container_end) break;
  }
  // The format may come before or after the data chunk; both are found in the single pass.
  if (!found_format) return fail(invalid("missing WAVE format chunk"));
  if (!data_size) return fail(invalid("missing WAVE data chunk"));

  const WaveFormat& wave_format = *found_format;
  // block_align is at least 1 because format() ties it to bits / 8 x channels. A 10-byte data
  // chunk with 4-byte frames fails here.
  if (*data_size % wave_format.block_align != 0) return fail(invalid("partial WAVE sample frame"));
  const std::uint64_t frames = *data_size / wave_format.block_align;
  // data_size is already bounded by the bytes present, and both frame limits hold, before reserve
  // allocates.
  if (frames > maximum_frames || frames > legacy_frames) return fail(invalid("WAVE frame budget exceeded"));

  DecodedWave decoded;
  try {
    decoded.samples.reserve(frames);
  } catch (const std::bad_alloc&) {
    return fail(IoError::other("WAVE sample allocation failed"));
  }
  decoded.sample_rate = wave_format.sample_rate;
  decoded.bits_per_sample = wave_format.bits_per_sample;
  decoded.channels = wave_format.channels;
  decoded.is_float = wave_format.is_float;
  // The data may precede the format chunk, so decoding seeks back to it.
  if (auto sought = source.seek(data_offset); !sought) return fail(sought.error());
  const SampleDecoder decode(wave_format);
  std::uint8_t frame[max_block_align];
  for (std::uint64_t f = 0; f < frames; ++f) {
    // The whole frame is read, to step over every channel, but only its first sample is decoded.
    if (auto got = source.read_exact(frame, wave_format.block_align); !got) return fail(got.error());
    decoded.samples.push_back(decode(frame));
  }
  return decoded;
}

}  // namespace

std::uint32_t integer(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

IoError invalid(std::string_view message) { return IoError::invalid_data(std::string(message)); }

// Field offsets: tag 0, channels 2, rate 4, byte rate 8, block align 12, bits 14, extension size
// 16, valid bits 18, subformat code 24, remaining GUID bytes 26.
Result<WaveFormat, IoError> format(std::span<const std::uint8_t> body) {
  const std::size_t length = body.size();
  if (length != 16 && length != 18 && length != 40) return fail(invalid("unsupported WAVE format chunk size"));
  const std::uint8_t* b = body.data();
  const std::uint16_t tag = u16(b);
  const std::uint16_t channels = u16(b + 2);
  const std::uint32_t sample_rate = integer(b + 4);
  const std::uint32_t byte_rate = integer(b + 8);
  const std::uint16_t block_align = u16(b + 12);
  const std::uint16_t bits = u16(b + 14);

  if (length == 16 && tag == tag_extensible) return fail(invalid("truncated extensible WAVE format"));
  // The extension size must account for the rest: 0 for an 18-byte body and 22 for a 40-byte body.
  if (length != 16 && static_cast<std::size_t>(u16(b + 16)) + 18 != length) {
    return fail(invalid("invalid WAVE format extension size"));
  }
  std::uint16_t code = tag;
  if (tag == tag_extensible) {
    if (length == 18) return fail(invalid("truncated extensible WAVE format"));
    // Compares the 14 GUID bytes that follow the subformat code against guid_tail.
    if (std::memcmp(b + 26, guid_tail, sizeof guid_tail) != 0) return fail(invalid("unsupported WAVE subformat GUID"));
    const std::uint16_t valid_bits = u16(b + 18);
    if (valid_bits < 1 || valid_bits > bits) return fail(invalid("invalid WAVE valid-bit count"));
    code = u16(b + 24);
  }
  if (code != tag_pcm && code != tag_float) return fail(invalid("unsupported WAVE encoding"));
  const bool is_float = code == tag_float;
  // The signed view rejects 0 and any rate of 2^31 or more, which turn non-positive.
  if ((channels != 1 && channels != 2) || static_cast<std::int32_t>(sample_rate) <= 0) {
    return fail(invalid("unsupported WAVE channels or sample rate"));
  }
  if (bits == 0 || bits % 8 != 0 || (is_float && bits != 32 && bits != 64) || (!is_float && bits > 128)) {
    return fail(invalid("unsupported WAVE sample width"));
  }
  // 24-bit stereo needs 3 x 2 = 6.
  if (block_align != bits / 8 * channels) return fail(invalid("invalid WAVE block alignment or byte rate"));
  // Computed in 64 bits: 44100 Hz with 4-byte frames gives 176400. A product above the 32-bit
  // range fails before comparison.
  const std::uint64_t expected_byte_rate = static_cast<std::uint64_t>(sample_rate) * block_align;
  if (expected_byte_rate > std::numeric_limits<std::uint32_t>::max()) return fail(invalid("WAVE byte rate overflow"));
  if (byte_rate != expected_byte_rate) return fail(invalid("invalid WAVE block alignment or byte rate"));
  return WaveFormat{sample_rate, bits, channels, block_align, is_float};
}

Result<DecodedWave, IoError> read(std::span<const std::uint8_t> bytes, std::uint64_t maximum_frames) {
  MemorySource source(bytes);
  return read_from(source, maximum_frames);
}

Result<DecodedWave, IoError> read_file(std::string path, std::uint64_t maximum_frames) {
  // The path is checked before anything is opened.
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  int descriptor;
  // Retries only when interrupted; O_CLOEXEC keeps the descriptor out of child processes.
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return fail(IoError::from_os(errno));
  // The source owns the descriptor from here, so every return path closes it.
  FileSource source(descriptor);
  return read_from(source, maximum_frames);
}

}  // namespace talvo::signal::wave
