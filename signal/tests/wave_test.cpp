/*
 * Builds RIFF/WAVE files byte by byte and checks that `wave::read` decodes them to float samples
 * with the right format fields, or refuses them with the exact message and `IoKind`. `put16` and
 * `put32` write little-endian integers, and `Fmt` builds a format body whose fields can contradict
 * each other. `chunk` and `riff` wrap bodies into chunks and a container, and `pcm16` and
 * `float32` build data payloads. `read_file` is checked against `read` on the same bytes through a
 * temporary file, and `wave::format` and `wave::integer` are called directly.
 */
#include "signal/src/wave.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::signal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits, least significant byte first; the casts drop any higher bits.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(Bytes& out, std::uint32_t value) {
  // Two `put16` calls, low half first, give the 32-bit little-endian order.
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
// `a` is taken by value, so the left operand is copied and extended while the caller's vector is
// left unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A "fmt " body; every field can be made to lie.
struct Fmt {
  // Tag 1 is plain PCM; the tests also use 3 for IEEE float, 6 for A-law and 0xFFFE for
  // extensible.
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::size_t size = 16;  // 16, 18 or 40 (or anything, to test refusals)
  std::optional<std::uint16_t> block_align = {};
  std::optional<std::uint32_t> byte_rate = {};
  std::optional<std::uint16_t> extension_size = {};
  std::optional<std::uint16_t> valid_bits = {};  // absent: the bits per sample
  std::uint16_t sub_code = 1;
  bool standard_guid = true;

  Bytes body() const {
    Bytes out;
    // By default the block alignment is bits/8·channels with integer division: 16-bit mono gives 2
    // and 24-bit stereo gives 6. A 12-bit sample gives 1, so width cases override it.
    const std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(bits / 8 * channels));
    put16(out, tag);
    put16(out, channels);
    put32(out, rate);
    // The default byte rate is `rate * align` in 32-bit unsigned arithmetic, so it can wrap for
    // very high rates.
    put32(out, byte_rate.value_or(rate * align));
    put16(out, align);
    put16(out, bits);
    // From 18 bytes on, the body carries an extension size. It defaults to the bytes that follow
    // it, size − 18, which is 22 for a 40-byte body.
    if (size >= 18) put16(out, extension_size.value_or(static_cast<std::uint16_t>(size - 18)));
    // A 40-byte body adds the valid-bit count, the channel mask, the two-byte subformat code and
    // the rest of the subformat GUID.
    if (size >= 40) {
      put16(out, valid_bits.value_or(bits));
      put32(out, 0x3);  // channel mask
      put16(out, sub_code);
      // These fixed bytes finish the GUID after the code. Flipping the last one makes the GUID
      // foreign.
      const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      out.insert(out.end(), tail.begin(), tail.end());
      if (!standard_guid) out.back() ^= 0xFF;
    }
    while (out.size() < size) out.push_back(0);
    return out;
  }
};

// One chunk: id, size, body and, for an odd body, the pad byte.
Bytes chunk(const char* id, const Bytes& body, bool pad = true, std::optional<std::uint32_t> size = {}) {
  // The id is four characters. `size` can override the length field so that it lies about the
  // body.
  Bytes out(id, id + 4);
  put32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  // RIFF chunks are padded to an even length. `pad = false` leaves an odd body unpadded, which
  // tests both the refusal and the exception for a chunk that closes the container.
  if (pad && body.size() % 2 == 1) out.push_back(0);
  return out;
}
Bytes fmt_chunk(const Fmt& fmt) { return chunk("fmt ", fmt.body()); }

// A RIFF/WAVE container around `chunks`; its size field may lie.
Bytes riff(const Bytes& chunks, std::optional<std::uint32_t> size = {}) {
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts the four bytes of "WAVE" plus every chunk, unless a lying value is given.
  put32(out, size.value_or(static_cast<std::uint32_t>(4 + chunks.size())));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  return out + chunks;
}

Bytes pcm16(std::initializer_list<std::int16_t> values) {
  Bytes out;
  // Each value is stored as its two's-complement bit pattern, little-endian.
  for (std::int16_t v : values) put16(out, static_cast<std::uint16_t>(v));
  return out;
}
Bytes float32(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    std::uint32_t bits;
    // `memcpy` takes the float's bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &v, 4);
    put32(out, bits);
  }
  return out;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Comparing bit patterns separates −0 from 0 and catches any rounding difference. `hexfloat`
// prints exact values when a test fails.
void expect_samples(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(bits_of(actual[i]), bits_of(expected[i])) << "sample " << i << ": " << std::hexfloat << actual[i]
                                                        << " vs " << expected[i];
  }
}

// The frame budget handed to `read`; 2^31 − 1 is far above any test file.
constexpr std::uint64_t unlimited = 2147483647;

struct GoodCase {
  const char* name;
  Bytes file;
  std::vector<float> samples;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::uint16_t channels = 1;
  bool is_float = false;
};

TEST(WaveRead, DecodesEveryEncodingAndLayout) {
  const Bytes mono16 = pcm16({0, 16384, -32768, 32767});
  // 16-bit samples are divided by 32768: 16384 gives 0.5, −32768 gives −1 and 32767 gives just
  // under 1.
  const std::vector<float> mono16_values = {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f};
  Bytes pcm24;
  // 24-bit samples are three little-endian bytes: 0x800000 gives −1, 0x400000 gives 0.5 and
  // 0xFFFFFF gives −1/2^23.
  for (std::uint32_t v : {0x800000u, 0x400000u, 0xFFFFFFu}) {
    pcm24.insert(pcm24.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16)});
  }
  // 128-bit samples: the most negative value and one half.
  Bytes pcm128(32, 0);
  // Only the top byte of each 16-byte little-endian sample is set, so the expected −1 and 0.5 mean
  // −2^127 and 2^126 scaled by 2^127.
  pcm128[15] = 0x80;
  pcm128[31] = 0x40;
  Bytes float64;
  for (double v : {0.25, -1.5, 1e300}) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    // Each double is written as its low word and then its high word, which keeps the byte order
    // little-endian.
    put32(float64, static_cast<std::uint32_t>(b));
    put32(float64, static_cast<std::uint32_t>(b >> 32));
  }
  // 8-bit PCM is unsigned, (b − 128)/128: 0 gives −1, 128 gives 0 and 255 gives 0.9921875. Stereo
  // frames keep only their first sample, so 100 and −16384 remain. A plain tag with a 40-byte body
  // still decodes as 16-bit PCM despite its float code and foreign GUID. The highest-rate case
  // sets the byte rate explicitly, since 8-bit mono has an alignment of 1.
  const std::vector<GoodCase> cases = {
      {"pcm16", riff(fmt_chunk({}) + chunk("data", mono16)), mono16_values},
      {"pcm8", riff(fmt_chunk({.bits = 8}) + chunk("data", {0, 128, 255})), {-1.0f, 0.0f, 0.9921875f}, 16000, 8},
      {"extensible pcm24",
       riff(fmt_chunk({.tag = 0xFFFE, .bits = 24, .size = 40, .valid_bits = 24, .sub_code = 1}) +
            chunk("data", pcm24)),
       {-1.0f, 0.5f, -1.0f / 8388608.0f},
       16000,
       24},
      {"extensible float",
       riff(fmt_chunk({.tag = 0xFFFE, .bits = 32, .size = 40, .sub_code = 3}) + chunk("data", float32({0.125f}))),
       {0.125f},
       16000,
       32,
       1,
       true},
      {"pcm128", riff(fmt_chunk({.bits = 128}) + chunk("data", pcm128)), {-1.0f, 0.5f}, 16000, 128},
      {"float32", riff(fmt_chunk({.tag = 3, .bits = 32}) + chunk("data", float32({0.3f, -2.5f}))),
       {0.3f, -2.5f}, 16000, 32, 1, true},
      {"float64 rounds to float",
       riff(fmt_chunk({.tag = 3, .bits = 64}) + chunk("data", float64)),
       {0.25f, -1.5f, static_cast<float>(1e300)},
       16000,
       64,
       1,
       true},
      {"stereo keeps the left channel",
       riff(fmt_chunk({.channels = 2}) + chunk("data", pcm16({100, -1, -16384, 7}))),
       {100.0f / 32768.0f, -0.5f},
       16000,
       16,
       2},
      {"18-byte format", riff(fmt_chunk({.size = 18}) + chunk("data", mono16)), mono16_values},
      {"40-byte body of a plain tag ignores its extension",
       riff(fmt_chunk({.size = 40, .sub_code = 3, .standard_guid = false}) + chunk("data", mono16)), mono16_values},
      {"data before fmt", riff(chunk("data", mono16) + fmt_chunk({})), mono16_values},
      {"odd foreign chunk skipped with its pad",
       riff(chunk("LIST", {1, 2, 3}) + fmt_chunk({}) + chunk("junk", {9}) + chunk("data", mono16)), mono16_values},
      {"odd data chunk closing the container needs no pad",
       riff(fmt_chunk({.bits = 8}) + chunk("data", {0, 128, 255}, false)), {-1.0f, 0.0f, 0.9921875f}, 16000, 8},
      {"bytes after the container are ignored",
       riff(fmt_chunk({}) + chunk("data", mono16)) + Bytes{'d', 'a', 't', 'a', 1, 2, 3}, mono16_values},
      {"empty data", riff(fmt_chunk({}) + chunk("data", {})), {}},
      {"highest sample rate", riff(fmt_chunk({.rate = 2147483647, .bits = 8, .byte_rate = 2147483647}) +
                                   chunk("data", {128})),
       {0.0f}, 2147483647, 8},
  };
  // Each case must decode and match its samples bit for bit, plus the reported rate, bit depth,
  // channel count and float flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = wave::read(c.file, unlimited);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    expect_samples(decoded->samples, c.samples);
    EXPECT_EQ(decoded->sample_rate, c.rate);
    EXPECT_EQ(decoded->bits_per_sample, c.bits);
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->is_float, c.is_float);
  }
}

TEST(WaveRead, EveryEightBitSampleMapsLinearly) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  auto decoded = wave::read(riff(fmt_chunk({.bits = 8}) + chunk("data", all)), unlimited);
  ASSERT_TRUE(decoded.ok());
  // All 256 byte values must map exactly onto (b − 128)/128.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(decoded->samples[b], (b - 128) / 128.0f) << b;
}

TEST(WaveRead, EverySixteenBitSampleMapsLinearly) {
  Bytes all;
  for (int v = -32768; v < 32768; ++v) put16(all, static_cast<std::uint16_t>(v));
  auto decoded = wave::read(riff(fmt_chunk({}) + chunk("data", all)), unlimited);
  ASSERT_TRUE(decoded.ok());
  // All 65536 values must map exactly onto v/32768; the index is shifted by 32768 to start at
  // zero.
  for (int v = -32768; v < 32768; ++v) ASSERT_EQ(decoded->samples[v + 32768], v / 32768.0f) << v;
}

struct BadCase {
  const char* name;
  Bytes file;
  const char* message;
  // Only short reads use `unexpected_eof`; every other refusal defaults to `invalid_data`.
  IoKind kind = IoKind::invalid_data;
};

TEST(WaveRead, RefusesBrokenFilesWithTheirMessage) {
  const Bytes data = chunk("data", pcm16({1, 2}));
  const Bytes good_fmt = fmt_chunk({});
  // Fewer than 12 bytes is a short read. A RIFF size below 4 or past the source means a truncated
  // container, and a chunk size past the container means a truncated chunk. "no channels" and
  // "12-bit PCM" set a block alignment of 2, which the default bits/8·channels would not give.
  // "16-bit float" is tag 3 with the default 16 bits. "byte rate overflows" needs 2147483647·4,
  // which does not fit in 32 bits.
  const std::vector<BadCase> cases = {
      {"empty source", {}, "failed to fill whole buffer", IoKind::unexpected_eof},
      {"eleven bytes", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V'}, "failed to fill whole buffer",
       IoKind::unexpected_eof},
      {"not RIFF", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "expected RIFF/WAVE header"},
      {"not WAVE", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "expected RIFF/WAVE header"},
      {"header only", riff({}), "missing WAVE format chunk"},
      {"riff size below four", riff(good_fmt + data, 3), "truncated RIFF container"},
      {"riff size one past the source", riff(good_fmt + data, static_cast<std::uint32_t>(4 + good_fmt.size() +
                                                                                          data.size() + 1)),
       "truncated RIFF container"},
      {"huge riff size", riff(good_fmt + data, 0xFFFFFFFFu), "truncated RIFF container"},
      {"chunk header cut", riff(good_fmt + data + Bytes{'j', 'u', 'n'}), "truncated RIFF chunk header"},
      {"huge chunk size", riff(good_fmt + chunk("data", {}, true, 0xFFFFFFF0u)), "truncated RIFF chunk"},
      {"chunk one byte past the container", riff(good_fmt + chunk("data", {1, 2}, true, 3)),
       "truncated RIFF chunk"},
      {"odd chunk without pad", riff(good_fmt + data + chunk("junk", {7}, false)), "missing RIFF chunk padding"},
      {"second fmt", riff(good_fmt + good_fmt + data), "duplicate or unsupported WAVE format chunk"},
      {"20-byte fmt", riff(fmt_chunk({.size = 20}) + data), "duplicate or unsupported WAVE format chunk"},
      {"second data", riff(good_fmt + data + data), "multiple WAVE data chunks are unsupported"},
      {"no fmt", riff(data), "missing WAVE format chunk"},
      {"no data", riff(good_fmt + chunk("LIST", {1, 2})), "missing WAVE data chunk"},
      {"partial frame", riff(good_fmt + chunk("data", {1, 2, 3})), "partial WAVE sample frame"},
      {"16-byte extensible", riff(fmt_chunk({.tag = 0xFFFE}) + data), "truncated extensible WAVE format"},
      {"18-byte extensible", riff(fmt_chunk({.tag = 0xFFFE, .size = 18}) + data), "truncated extensible WAVE format"},
      {"extension size lies", riff(fmt_chunk({.size = 18, .extension_size = 2}) + data),
       "invalid WAVE format extension size"},
      {"foreign GUID", riff(fmt_chunk({.tag = 0xFFFE, .size = 40, .standard_guid = false}) + data),
       "unsupported WAVE subformat GUID"},
      {"valid bits 0", riff(fmt_chunk({.tag = 0xFFFE, .bits = 24, .size = 40, .valid_bits = 0}) + data),
       "invalid WAVE valid-bit count"},
      {"valid bits 25", riff(fmt_chunk({.tag = 0xFFFE, .bits = 24, .size = 40, .valid_bits = 25}) + data),
       "invalid WAVE valid-bit count"},
      {"A-law", riff(fmt_chunk({.tag = 6}) + data), "unsupported WAVE encoding"},
      {"extensible A-law", riff(fmt_chunk({.tag = 0xFFFE, .size = 40, .sub_code = 6}) + data),
       "unsupported WAVE encoding"},
      {"three channels", riff(fmt_chunk({.channels = 3}) + data), "unsupported WAVE channels or sample rate"},
      {"no channels", riff(fmt_chunk({.channels = 0, .block_align = 2}) + data),
       "unsupported WAVE channels or sample rate"},
      {"rate 0", riff(fmt_chunk({.rate = 0}) + data), "unsupported WAVE channels or sample rate"},
      {"rate 2^31", riff(fmt_chunk({.rate = 2147483648u, .bits = 8}) + data),
       "unsupported WAVE channels or sample rate"},
      {"12-bit PCM", riff(fmt_chunk({.bits = 12, .block_align = 2}) + data), "unsupported WAVE sample width"},
      {"0-bit PCM", riff(fmt_chunk({.bits = 0, .block_align = 2}) + data), "unsupported WAVE sample width"},
      {"136-bit PCM", riff(fmt_chunk({.bits = 136}) + data), "unsupported WAVE sample width"},
      {"16-bit float", riff(fmt_chunk({.tag = 3}) + data), "unsupported WAVE sample width"},
      {"block align lies", riff(fmt_chunk({.block_align = 4}) + data), "invalid WAVE block alignment or byte rate"},
      {"byte rate lies", riff(fmt_chunk({.byte_rate = 16000}) + data), "invalid WAVE block alignment or byte rate"},
      {"byte rate overflows", riff(fmt_chunk({.tag = 3, .rate = 2147483647, .bits = 32}) + data),
       "WAVE byte rate overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = wave::read(c.file, unlimited);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().display(), c.message);
    EXPECT_EQ(decoded.error().kind, c.kind);
  }
}

TEST(WaveRead, EveryTruncationFailsCleanly) {
  // A foreign chunk, an extensible format and a data chunk, so cutting at every length passes
  // through each structure.
  const Bytes file = riff(chunk("LIST", {1, 2, 3}) + fmt_chunk({.tag = 0xFFFE, .size = 40}) +
                          chunk("data", pcm16({1, 2, 3})));
  for (std::size_t length = 0; length < file.size(); ++length) {
    auto decoded = wave::read(std::span(file.data(), length), unlimited);
    ASSERT_FALSE(decoded.ok()) << length;
    // Below 12 bytes the header itself is short. From 12 bytes on, the intact size field
    // overstates the cut source, so every cut reports a truncated container.
    EXPECT_EQ(decoded.error().display(), length < 12 ? "failed to fill whole buffer" : "truncated RIFF container")
        << length;
  }
  // The complete file reads, so each failure above comes from the truncation alone.
  EXPECT_TRUE(wave::read(file, unlimited).ok());
}

TEST(WaveRead, FrameBudgetAdmitsExactlyItsCount) {
  const Bytes file = riff(fmt_chunk({}) + chunk("data", pcm16({1, 2, 3})));
  // A budget equal to the frame count is accepted, and one frame less is refused.
  EXPECT_EQ(wave::read(file, 3)->samples.size(), 3u);
  auto over = wave::read(file, 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "WAVE frame budget exceeded");
}

TEST(WaveFormat, RefusesOtherBodySizes) {
  // Called directly on a 20-byte body, `format` gives its own size message, whereas `read` reports
  // "duplicate or unsupported WAVE format chunk".
  const Bytes body = Fmt{.size = 20}.body();
  auto parsed = wave::format(body);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().display(), "unsupported WAVE format chunk size");
  auto good = wave::format(Fmt{.channels = 2, .rate = 44100, .bits = 24}.body());
  ASSERT_TRUE(good.ok());
  // 24 bits over two channels is 3·2 = 6 bytes per frame.
  EXPECT_EQ(good->block_align, 6);
  EXPECT_EQ(good->sample_rate, 44100u);
}

TEST(WaveFormat, IntegerIsLittleEndian) {
  const std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
  // Only the first four bytes form the value; the trailing 0xFF does not reach the result.
  EXPECT_EQ(wave::integer(bytes), 0x12345678u);
}

// Writes the content to a unique file under /tmp and removes it when destroyed. Failures are
// reported with `EXPECT`, so the test carries on.
class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    // `mkstemp` rewrites the XXXXXX in place, so the name must be a writable array.
    char name[] = "/tmp/talvo_wave_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(WaveReadFile, ReadsLikeTheByteReader) {
  // Enough frames to cross the 8 KiB read buffer several times.
  Bytes samples;
  for (int i = 0; i < 20000; ++i) put16(samples, static_cast<std::uint16_t>(i * 37));
  // 20000 frames make 40000 data bytes. The data chunk comes first and the odd LIST chunk carries
  // a pad byte, so the file reader must follow chunk order and padding across its buffer refills.
  const Bytes file = riff(chunk("data", samples) + chunk("LIST", {5}) + fmt_chunk({}));
  TempFile temp(file);
  auto from_file = wave::read_file(temp.path(), unlimited);
  auto from_bytes = wave::read(file, unlimited);
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  ASSERT_TRUE(from_bytes.ok());
  expect_samples(from_file->samples, from_bytes->samples);

  // Seven bytes are too short to hold the header.
  TempFile broken(Bytes(file.begin(), file.begin() + 7));
  EXPECT_EQ(wave::read_file(broken.path(), unlimited).error().display(), "failed to fill whole buffer");
}

TEST(WaveReadFile, ReportsOperatingSystemFailures) {
  // A missing path is reported as an OS error carrying the `errno` value `ENOENT`.
  auto missing = wave::read_file("/nonexistent/talvo.wav", unlimited);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoKind::os);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  // A directory is reported with `EISDIR`.
  auto directory = wave::read_file("/tmp", unlimited);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code, EISDIR);
}

}  // namespace
}  // namespace talvo::signal
