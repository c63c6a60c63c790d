// Raw float files: the toolkit's only binary number format. A file is a plain
// run of 32-bit IEEE-754 floats, 4 little-endian bytes each, with no header,
// count or padding; the reader must know how the values group into frames.
//
// The reader works through one 16 KiB buffer and enforces a sample budget on
// complete values as they arrive, so an oversized input fails before it is
// all held in memory. It reads from bytes in memory or from a file opened for
// reading behind an 8 KiB buffer (`FileReader`), which it consumes and closes.
// The writer creates or truncates a file (mode 0666 before the umask) and
// writes 4096 values at a time through an 8 KiB buffer; `encode` gives the
// same bytes in memory. NaN payloads, infinities, subnormals and negative
// zero pass through unchanged both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::toolkit::rawfloat {

// Size of the reader's work buffer, in bytes.
inline constexpr std::size_t read_chunk_bytes = 16384;
// Size of the buffers in front of files, in bytes.
inline constexpr std::size_t file_buffer_bytes = 8192;
// Values staged per write by the file writer.
inline constexpr std::size_t write_chunk_values = 4096;

// A file opened for reading behind an 8 KiB buffer. Owns the descriptor and
// closes it when destroyed. A request at least as large as the buffer, made
// while the buffer is empty, goes to the file directly.
class FileReader {
 public:
  // Opens `path` exactly as written; an open failure is the OS error. A path
  // holding a NUL byte is refused before anything is opened.
  [[nodiscard]] static Result<FileReader, IoError> open(const std::string& path);
  // Takes ownership of an already opened descriptor.
  explicit FileReader(int descriptor);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `size` bytes into `destination`; 0 means the end of the file.
  // Reads interrupted by a signal are retried.
  [[nodiscard]] Result<std::size_t, IoError> read(std::uint8_t* destination, std::size_t size);

 private:
  int descriptor_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t position_ = 0;  // next unread byte of buffer_
  std::size_t filled_ = 0;    // bytes of buffer_ holding file data
};

// The values of `bytes`, at most `maximum_samples` of them.
[[nodiscard]] Result<std::vector<float>, IoError> read(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t maximum_samples);

// The values of a file, at most `maximum_samples` of them. The file is closed
// before this returns, on success and on failure.
[[nodiscard]] Result<std::vector<float>, IoError> read(FileReader file, std::uint64_t maximum_samples);

// Writes `values` to the file at `path`, creating or truncating it. On a write
// failure the bytes already written stay in the file. A path holding a NUL
// byte is refused before anything is opened.
[[nodiscard]] Result<void, IoError> write(const std::string& path, std::span<const float> values);

// The bytes `write` would put in a file.
std::vector<std::uint8_t> encode(std::span<const float> values);

}  // namespace talvo::toolkit::rawfloat
