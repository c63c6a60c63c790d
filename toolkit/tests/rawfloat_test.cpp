/*
 * Tests the rawfloat reader and writer, which turn a stream of little-endian 4-byte scalars into
 * floats and back. Reads are checked against a sample budget and against stray trailing bytes.
 * These checks run first on memory buffers and then through FileReader on files, socket pairs and
 * pipes, where reads come back short, split a value or are interrupted by a signal. Values are
 * compared by bit pattern, so NaN payloads and signed zeros count. Writes are checked for
 * truncating an existing file, for the mode of a new file, and for the system error text when
 * opening or writing fails.
 */
#include "toolkit/src/rawfloat.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/tests/temp_dir.h"

namespace talvo::toolkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes of `count` values whose bit patterns are all distinct, so a value
// lost, repeated or split wrongly at a chunk border shows up.
Bytes pattern_bytes(std::size_t count) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // 0x3F800000 is the pattern of 1.0, as the decode test below shows. Adding i times this odd
    // constant, modulo 2^32, gives a different pattern for each i below 2^32, because an odd
    // multiplier is invertible modulo a power of two.
    const auto bits = static_cast<std::uint32_t>(0x3F800000u + i * 2654435761u);
    // Low byte first, the little-endian order the reader decodes; i = 0 gives 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return bytes;
}

// Floats are compared as bit patterns because float == would treat a NaN as unequal to itself and
// -0 as equal to 0.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

std::vector<std::uint32_t> bits_of(const Bytes& bytes) {
  std::vector<std::uint32_t> bits;
  // Reassembles little-endian 32-bit words and drops any 1 to 3 trailing bytes, so a padded buffer
  // compares with the values a successful read returns.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // The top byte is widened before the shift because a byte promoted to int and shifted left by
    // 24 would overflow for bytes of 0x80 and above.
    bits.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24);
  }
  return bits;
}

// The tests compare these exact texts with the reader's messages.
constexpr const char* partial = "rawfloat stream ends with a partial scalar";
constexpr const char* budget = "rawfloat stream exceeds the sample budget";

struct ReadCase {
  const char* name;
  std::size_t length;
  std::uint64_t maximum;
  const char* error;  // nullptr: success with length / 4 values
};

// Cases sit around the 16384-byte chunk (4096 values) and around the budget. When both rules fail,
// the budget wins: 46 bytes hold 11 complete values, over a budget of 10, so their 2 stray bytes
// are never reported. 42 bytes hold exactly 10 values and then fail on the stray bytes.
const ReadCase read_cases[] = {
    {"empty with budget 0", 0, 0, nullptr},
    {"empty with budget 5", 0, 5, nullptr},
    {"one stray byte", 1, 0, partial},
    {"two stray bytes", 2, 10, partial},
    {"three stray bytes", 3, 0, partial},
    {"one value over budget 0", 4, 0, budget},
    {"exactly the budget", 40, 10, nullptr},
    {"one value over the budget", 44, 10, budget},
    {"budget then a partial value", 42, 10, partial},
    {"over budget and partial", 46, 10, budget},
    {"several chunks within budget", 3 * 16384 + 8, 3 * 4096 + 2, nullptr},
    {"over budget in a later chunk", 3 * 16384 + 8, 3 * 4096 + 1, budget},
    {"several chunks ending partially", 2 * 16384 + 3, 1u << 20, partial},
    {"budget at the largest count", 20000, std::numeric_limits<std::uint64_t>::max(), nullptr},
};

TEST(RawFloatRead, BudgetAndPartialValuesInMemory) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pattern_bytes(c.length / 4);
    // Pads with 0xAB up to the full length, so length % 4 stray bytes follow the complete values.
    bytes.resize(c.length, 0xAB);
    auto values = rawfloat::read(bytes, c.maximum);
    if (c.error == nullptr) {
      ASSERT_TRUE(values.ok()) << values.error().display();
      EXPECT_EQ(bits_of(*values), bits_of(bytes));
    } else {
      ASSERT_FALSE(values.ok());
      // Both failures are invalid data and differ only in the message.
      EXPECT_EQ(values.error().kind, IoKind::invalid_data);
      EXPECT_EQ(values.error().message, c.error);
    }
  }
}

// Every short length against every small budget, and every length around
// the first chunk border: the budget test comes first, then the stray bytes.
TEST(RawFloatRead, EveryLengthAndBudget) {
  std::vector<std::size_t> lengths;
  // Lengths 0 to 40 pair every remainder mod 4 with small budgets, and 16376 to 16396 straddle the
  // first 16384-byte chunk.
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n = 16376; n <= 16396; ++n) lengths.push_back(n);
  for (const std::size_t length : lengths) {
    Bytes bytes = pattern_bytes(length / 4);
    bytes.resize(length, 0x5A);
    const std::uint64_t complete = length / 4;
    for (const std::uint64_t maximum : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{9},
                                        complete - (complete > 0), complete, complete + 1}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, budget " + std::to_string(maximum));
      auto values = rawfloat::read(bytes, maximum);
      // Matches the reader's check order: the budget is tested before the stray bytes.
      if (complete > maximum) {
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().message, budget);
      } else if (length % 4 != 0) {
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().message, partial);
      } else {
        ASSERT_TRUE(values.ok());
        EXPECT_EQ(bits_of(*values), bits_of(bytes));
      }
    }
  }
}

TEST(RawFloatRead, DecodesLittleEndianBitPatternsUnchanged) {
  const Bytes bytes = {0x00, 0x00, 0x80, 0x3F,   // 1.0
                       0x01, 0x00, 0xC0, 0x7F,   // a quiet NaN with a payload
                       0x00, 0x00, 0x00, 0x80,   // negative zero
                       0x01, 0x00, 0x00, 0x00,   // the smallest subnormal
                       0x00, 0x00, 0x80, 0xFF};  // negative infinity
  auto values = rawfloat::read(bytes, 5);
  ASSERT_TRUE(values.ok());
  // The NaN payload 1 and the sign of zero must survive decoding unchanged.
  EXPECT_EQ(bits_of(*values), (std::vector<std::uint32_t>{0x3F800000, 0x7FC00001, 0x80000000, 1, 0xFF800000}));
}

TEST(RawFloatRead, FileFormAgreesWithMemoryForm) {
  test_support::TempDir dir;
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pattern_bytes(c.length / 4);
    bytes.resize(c.length, 0xAB);
    test_support::write_bytes(dir.file("f.raw"), bytes);
    auto file = rawfloat::FileReader::open(dir.file("f.raw"));
    ASSERT_TRUE(file.ok());
    auto from_file = rawfloat::read(std::move(*file), c.maximum);
    auto from_memory = rawfloat::read(bytes, c.maximum);
    ASSERT_EQ(from_file.ok(), from_memory.ok());
    if (from_file.ok()) {
      EXPECT_EQ(bits_of(*from_file), bits_of(*from_memory));
    } else {
      // The errors must compare equal as whole IoError values, not only by message.
      EXPECT_EQ(from_file.error(), from_memory.error());
    }
  }
}

// Small requests are served from the 8 KiB buffer, large ones with an empty
// buffer straight from the file; either way the bytes come in order.
TEST(RawFloatRead, FileReaderServesAnyRequestSize) {
  test_support::TempDir dir;
  const Bytes bytes = pattern_bytes(10000);
  test_support::write_bytes(dir.file("f.raw"), bytes);
  auto file = rawfloat::FileReader::open(dir.file("f.raw"));
  ASSERT_TRUE(file.ok());
  Bytes got;
  // The file holds 40000 bytes. 3 + 8189 ends exactly at the 8192-byte buffer size, and from the
  // 16384 request on the total passes the end of the file, so those requests may come back short
  // or empty.
  const std::size_t requests[] = {3, 8189, 1, 9000, 5, 8192, 16384, 100000};
  std::vector<std::uint8_t> chunk(100000);
  for (const std::size_t request : requests) {
    auto count = file->read(chunk.data(), request);
    ASSERT_TRUE(count.ok());
    // A read may return fewer bytes than were asked for, so only the returned count is kept.
    ASSERT_LE(*count, request);
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  // Drains what the requests left, 7 bytes at a time, until a read returns 0 at end of file.
  for (;;) {
    auto count = file->read(chunk.data(), 7);
    ASSERT_TRUE(count.ok());
    if (*count == 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  EXPECT_EQ(got, bytes);
}

TEST(RawFloatRead, MissingFileIsTheSystemError) {
  test_support::TempDir dir;
  auto file = rawfloat::FileReader::open(dir.file("absent.raw"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind, IoKind::os);
  // display() gives the system text followed by the errno value, here ENOENT, 2.
  EXPECT_EQ(file.error().display(), "No such file or directory (os error 2)");
}

// A sequenced-packet socket hands every packet to one read, so the reader
// sees reads whose sizes are not multiples of 4 and values split between two
// reads, at sizes both below and above its 8 KiB buffer. (A packet longer
// than a request would be cut, so every packet fits the smallest request.)
TEST(RawFloatRead, ValuesSplitBetweenReadsAreJoined) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  const Bytes bytes = pattern_bytes(9000);
  // The pieces total 28757 of the 36000 bytes; 1, 2, 3, 5 and 7 leave values split across packets,
  // and 8191 and 8193 fall on either side of the buffer size.
  const std::size_t pieces[] = {1, 2, 3, 5, 7, 8191, 8193, 9, 12345, 1};
  std::thread sender([&] {
    std::size_t offset = 0;
    for (const std::size_t piece : pieces) {
      const std::size_t size = std::min(piece, bytes.size() - offset);
      if (size == 0) break;
      ASSERT_EQ(::send(ends[1], bytes.data() + offset, size, 0), static_cast<ssize_t>(size));
      offset += size;
    }
    // The remaining 7243 bytes go as one last packet, and closing the end then gives the reader
    // end of file.
    if (offset < bytes.size()) ::send(ends[1], bytes.data() + offset, bytes.size() - offset, 0);
    ::close(ends[1]);
  });
  // The read runs while the sender is still sending, since sends on a blocking socket stall once
  // its buffer fills. The budget equals the 9000 values sent.
  auto values = rawfloat::read(rawfloat::FileReader(ends[0]), 9000);
  sender.join();
  ASSERT_TRUE(values.ok()) << values.error().display();
  EXPECT_EQ(bits_of(*values), bits_of(bytes));
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// A signal that arrives while the reader waits for data interrupts the read;
// the reader must try again rather than fail.
TEST(RawFloatRead, InterruptedReadsAreRetried) {
  struct sigaction action {};
  action.sa_handler = count_signal;  // no SA_RESTART: the read sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Bytes bytes = pattern_bytes(100);
  Result<std::vector<float>, IoError> values = std::vector<float>{};
  // Taken before the thread starts, so the signal goes to the thread blocked in read rather than
  // to any thread of the process.
  const pthread_t main_thread = ::pthread_self();
  std::thread sender([&] {
    // The first pause lets the main thread block in read on the empty pipe before the signal
    // arrives; the second lets it retry and block again before data arrives. Both rest on timing
    // only.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(main_thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
  });
  values = rawfloat::read(rawfloat::FileReader(ends[0]), 100);
  sender.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(signals_seen.load(), 1);
  ASSERT_TRUE(values.ok()) << values.error().display();
  EXPECT_EQ(bits_of(*values), bits_of(bytes));
}

TEST(RawFloatWrite, WritesChunksOfValuesAndTruncates) {
  test_support::TempDir dir;
  const std::string path = dir.file("out.raw");
  const std::size_t counts[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 17};
  for (const std::size_t count : counts) {
    SCOPED_TRACE(count);
    // A longer file already in place must be cut to the new content.
    test_support::write_bytes(path, Bytes(4 * 5000 + 3, 0xEE));
    // Builds the floats through read so that their bit patterns are the distinct pattern values.
    auto values = rawfloat::read(pattern_bytes(count), count);
    ASSERT_TRUE(values.ok());
    ASSERT_TRUE(rawfloat::write(path, *values).ok());
    const Bytes written = test_support::read_bytes(path);
    EXPECT_EQ(written, pattern_bytes(count));
    // write and encode must produce the same bytes.
    EXPECT_EQ(written, rawfloat::encode(*values));
  }
}

TEST(RawFloatWrite, NewFilesGetReadWriteBitsBeforeTheMask) {
  test_support::TempDir dir;
  // With mask 022, the permission bits 0666 come out as 0644. umask is process-wide, so the
  // earlier mask is restored right after the write.
  const mode_t mask = ::umask(022);
  const std::string path = dir.file("new.raw");
  const float values[] = {1.0f};
  ASSERT_TRUE(rawfloat::write(path, values).ok());
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(RawFloatWrite, OpenFailuresAreTheSystemError) {
  test_support::TempDir dir;
  const float values[] = {1.0f};
  auto missing_directory = rawfloat::write(dir.file("no/such/dir.raw"), values);
  ASSERT_FALSE(missing_directory.ok());
  EXPECT_EQ(missing_directory.error().display(), "No such file or directory (os error 2)");
  std::filesystem::create_directory(dir.file("sub"));
  auto directory = rawfloat::write(dir.file("sub"), values);
  ASSERT_FALSE(directory.ok());
  // Opening a directory for writing fails with EISDIR, 21.
  EXPECT_EQ(directory.error().display(), "Is a directory (os error 21)");
}

TEST(RawFloatWrite, FullDeviceIsReported) {
  // /dev/full accepts the open but fails writes with ENOSPC; systems without it skip this test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<float> values(10000, 2.0f);
  auto written = rawfloat::write("/dev/full", values);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace talvo::toolkit
