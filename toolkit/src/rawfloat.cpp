#include "toolkit/src/rawfloat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/src/memory.h"
#include "base/src/path.h"

namespace talvo::toolkit::rawfloat {
namespace {

static_assert(std::endian::native == std::endian::little,
              "raw float files are little-endian and decoded by plain copies");

constexpr std::size_t value_bytes = 4;

IoError reservation_failed() { return IoError::other("memory allocation failed"); }
IoError budget_exceeded() { return IoError::invalid_data("rawfloat stream exceeds the sample budget"); }
IoError partial_scalar() { return IoError::invalid_data("rawfloat stream ends with a partial scalar"); }

// Reads a file chunk by chunk. The budget is tested on the complete values of
// each chunk before they are decoded, so a file with too many values fails
// with the budget message even when it also ends inside a value; the
// partial-value message needs the end of the input.
Result<std::vector<float>, IoError> read_values(FileReader& source, std::uint64_t maximum_samples) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(read_chunk_bytes);
  std::size_t carry = 0;  // bytes of an incomplete value kept at the buffer's start
  std::vector<float> values;
  for (;;) {
    auto got = source.read(buffer.get() + carry, read_chunk_bytes - carry);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) {
      if (carry != 0) return fail(partial_scalar());
      return values;
    }
    const std::size_t filled = carry + *got;
    const std::size_t complete = filled / value_bytes;
    const std::uint64_t remaining = maximum_samples > values.size() ? maximum_samples - values.size() : 0;
    if (complete > remaining) return fail(budget_exceeded());
    if (!make_room(values, complete)) return fail(reservation_failed());
    // The host is little-endian, so the bytes are the values' own bit patterns.
    const std::size_t old_size = values.size();
    values.resize(old_size + complete);
    if (complete != 0) std::memcpy(values.data() + old_size, buffer.get(), complete * value_bytes);
    carry = filled % value_bytes;
    std::memmove(buffer.get(), buffer.get() + complete * value_bytes, carry);
  }
}

// Writes all of `bytes`, retrying interrupted and short writes.
Result<void, IoError> write_all(int descriptor, const std::uint8_t* bytes, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(descriptor, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_os(errno));
    }
    if (written == 0) return fail(IoError{IoKind::other, "failed to write whole buffer"});
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// An 8 KiB write buffer in front of a descriptor it does not own.
class BufferedWriter {
 public:
  explicit BufferedWriter(int descriptor)
      : descriptor_(descriptor), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(file_buffer_bytes)) {}

  // What the buffer holds is flushed when `bytes` does not fit its free
  // space; a piece at least as large as the buffer goes to the file directly.
  Result<void, IoError> write(const std::uint8_t* bytes, std::size_t size) {
    if (size > file_buffer_bytes - used_) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (size >= file_buffer_bytes) return write_all(descriptor_, bytes, size);
    std::memcpy(buffer_.get() + used_, bytes, size);
    used_ += size;
    return {};
  }

  Result<void, IoError> flush() {
    const std::size_t size = used_;
    used_ = 0;
    return write_all(descriptor_, buffer_.get(), size);
  }

 private:
  int descriptor_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

void encode_into(std::span<const float> values, std::uint8_t* destination) {
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    std::memcpy(destination, &bits, value_bytes);
    destination += value_bytes;
  }
}

}  // namespace

Result<FileReader, IoError> FileReader::open(const std::string& path) {
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return fail(IoError::from_os(errno));
  return FileReader(descriptor);
}

FileReader::FileReader(int descriptor)
    : descriptor_(descriptor), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(file_buffer_bytes)) {}

FileReader::FileReader(FileReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      buffer_(std::move(other.buffer_)),
      position_(std::exchange(other.position_, 0)),
      filled_(std::exchange(other.filled_, 0)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    buffer_ = std::move(other.buffer_);
    position_ = std::exchange(other.position_, 0);
    filled_ = std::exchange(other.filled_, 0);
  }
  return *this;
}

FileReader::~FileReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<std::size_t, IoError> FileReader::read(std::uint8_t* destination, std::size_t size) {
  if (position_ == filled_ && size >= file_buffer_bytes) {
    for (;;) {
      const ssize_t got = ::read(descriptor_, destination, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(IoError::from_os(errno));
    }
  }
  if (position_ == filled_) {
    for (;;) {
      const ssize_t got = ::read(descriptor_, buffer_.get(), file_buffer_bytes);
      if (got >= 0) {
        position_ = 0;
        filled_ = static_cast<std::size_t>(got);
        break;
      }
      if (errno != EINTR) return fail(IoError::from_os(errno));
    }
  }
  const std::size_t count = std::min(size, filled_ - position_);
  if (count != 0) std::memcpy(destination, buffer_.get() + position_, count);
  position_ += count;
  return count;
}

// Bytes already in memory are copied once into a vector of their exact size.
// The errors are those of a stream read chunk by chunk: a budget overrun
// first, then a failed allocation, then a partial last value.
Result<std::vector<float>, IoError> read(std::span<const std::uint8_t> bytes, std::uint64_t maximum_samples) {
  const std::size_t complete = bytes.size() / value_bytes;
  if (complete > maximum_samples) return fail(budget_exceeded());
  std::vector<float> values;
  if (!make_room(values, complete)) return fail(reservation_failed());
  if (bytes.size() % value_bytes != 0) return fail(partial_scalar());
  values.resize(complete);
  if (complete != 0) std::memcpy(values.data(), bytes.data(), complete * value_bytes);
  return values;
}

Result<std::vector<float>, IoError> read(FileReader file, std::uint64_t maximum_samples) {
  return read_values(file, maximum_samples);
}

Result<void, IoError> write(const std::string& path, std::span<const float> values) {
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return fail(IoError::from_os(errno));

  auto staging = std::make_unique_for_overwrite<std::uint8_t[]>(write_chunk_values * value_bytes);
  BufferedWriter writer(descriptor);
  Result<void, IoError> outcome;
  for (std::size_t first = 0; first < values.size() && outcome; first += write_chunk_values) {
    const auto chunk = values.subspan(first, std::min(write_chunk_values, values.size() - first));
    encode_into(chunk, staging.get());
    outcome = writer.write(staging.get(), chunk.size() * value_bytes);
  }
  if (outcome) outcome = writer.flush();
  // A failed close can mean data never reached the file, so it counts as a
  // failure when everything before it succeeded.
  if (::close(descriptor) != 0 && outcome && errno != EINTR) outcome = fail(IoError::from_os(errno));
  return outcome;
}

std::vector<std::uint8_t> encode(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * value_bytes);
  encode_into(values, bytes.data());
  return bytes;
}

}  // namespace talvo::toolkit::rawfloat
