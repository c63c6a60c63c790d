/*
 * Tests the batch layer that turns an audio stem into extraction outputs. It covers output path
 * derivation and its clash check, the display text of each error variant, native feature
 * preparation, whole-file extraction with the native, SPTK and Lua extractors, and the process
 * pipelines behind the last two. BatchFiles gives each test a fresh temporary directory, plus
 * helpers that write WAVE files, raw floats and executable shell scripts. Tests that need the
 * installed SPTK programs or lua5.4 skip when these are not executable. Shell scripts put in place
 * of programs record command lines, force exit codes or signals, or hang, and no_children then
 * checks that every child was reaped.
 */
#include "toolkit/src/batch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/src/rawfloat.h"

namespace talvo::toolkit::batch {
namespace {

namespace fs = std::filesystem;

// Tests that need these programs check with access first and skip when they are not executable.
constexpr const char* sptk_directory = "/usr/libexec/sptk/bin/";
constexpr const char* lua_interpreter = "/usr/bin/lua5.4";

std::string file_text(const fs::path& path) {
  // Binary mode keeps raw float bytes unchanged, so the comparisons are byte-exact.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when this process has no child left, running or zombie.
bool no_children() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class BatchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; a null result
    // fails SetUp.
    char pattern[] = "/tmp/talvo-batch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // TearDown runs even after a failed assertion, so every file a test wrote is removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_file(const std::string& name, const std::string& text) const {
    // Parent directories are created so names such as data/utt01.wav or bin/frame can be written
    // directly.
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // An executable shell script standing in for a program.
  std::string write_program(const std::string& name, const std::string& body) const {
    write_file(name, "#!/bin/sh\n" + body + "\n");
    // owner_all includes execute permission, and the #!/bin/sh line lets the kernel run the file
    // as a program.
    fs::permissions(dir_ / name, fs::perms::owner_all);
    return path(name);
  }

  void write_raw(const std::string& name, std::size_t samples) const {
    // Four bytes per sample are copied in host byte order; the values form a sine wave of
    // amplitude 1000.
    std::string bytes(samples * 4, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
      const float value = 1000.0f * std::sin(0.1f * static_cast<float>(i));
      std::memcpy(&bytes[i * 4], &value, 4);
    }
    write_file(name, bytes);
  }

  // A mono WAVE file of 16-bit PCM samples, or of 32-bit floats when `as_float`.
  void write_wave(const std::string& name, const std::vector<float>& samples, std::uint32_t rate,
                  bool as_float = false) const {
    const std::uint16_t bytes_per_sample = as_float ? 4 : 2;
    std::string body;
    // Writes the low byte first, since RIFF fields are little-endian.
    auto put = [&body](std::uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) body.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size()) * bytes_per_sample;
    body += "RIFF";
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk header and body
    // (8 + 16), the data header (8) and the data. For 16000 16-bit samples that is 4 + 24 + 8 +
    // 32000 = 32036.
    put(4 + 24 + 8 + data_bytes, 4);
    body += "WAVEfmt ";
    put(16, 4);
    // Format code 3 is IEEE float and 1 is PCM; the next field sets one channel.
    put(as_float ? 3 : 1, 2);
    put(1, 2);
    put(rate, 4);
    // For mono audio, the byte rate is the rate times the bytes per sample; after it come the
    // block alignment and the bits per sample.
    put(rate * bytes_per_sample, 4);
    put(bytes_per_sample, 2);
    put(8 * bytes_per_sample, 2);
    body += "data";
    put(data_bytes, 4);
    for (const float sample : samples) {
      if (as_float) {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        put(bits, 4);
      } else {
        // Scaling by 32768 and truncating to int16 is exact for tone() values, which are whole
        // multiples of 1/32768. The uint16 cast keeps the two's-complement bits for put.
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(sample * 32768.0f)), 2);
      }
    }
    write_file(name, body);
  }

  fs::path dir_;
};

// Dither draws of one fixed value, counted.
class ConstantUniform : public audio::UniformSource {
 public:
  explicit ConstantUniform(float value) : value_(value) {}
  float next_uniform() override {
    ++draws;
    return value_;
  }
  std::size_t draws = 0;

 private:
  float value_;
};

// One second at 16000 Hz of a tone exactly representable in 16-bit PCM.
std::vector<float> tone() {
  // Rounding 8000 * sin to an integer before dividing by 32768 makes each value exact in 16-bit
  // PCM, so a WAVE file written from it reads back as identical floats.
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // + 0.0f turns a rounded -0 into the +0 that 16-bit PCM stores.
    samples[i] = (std::round(8000.0f * std::sin(0.05f * static_cast<float>(i))) + 0.0f) / 32768.0f;
  }
  return samples;
}

signal::DecodedWave decoded(std::vector<float> samples, std::uint32_t rate) {
  return {std::move(samples), rate, 16, 1, false};
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  // Copies four bytes per element, so the result has one bit pattern per float.
  std::memcpy(bits.data(), values.data(), values.size() * 4);
  return bits;
}

// Whether the file at `path` holds exactly the raw float bytes of `values`;
// on a mismatch says where, rather than printing both.
::testing::AssertionResult holds(const std::string& path, const std::vector<float>& values) {
  // The expected bytes come from the same raw float encoder the batch code is tested against.
  const auto encoded = rawfloat::encode(values);
  const std::string expected(encoded.begin(), encoded.end());
  const std::string actual = file_text(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // If one content is a prefix of the other, the reported byte is the shorter length; dividing the
  // byte by 4 gives the sample index.
  return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected "
                                       << expected.size() << "; first difference at byte " << at;
}

TEST(OutputPaths, AppendsSuffixesAndRefusesAnInputThatIsAnOutput) {
  struct Row {
    const char* stem;
    const char* extension;
    bool sptk;
    const char* input;  // nullptr: the call must fail
  };
  // The input path is plain concatenation of stem and extension, with no normalising. A row fails
  // when that path names an output: .raw or .param, and .mfcc only in SPTK mode. Letter case and
  // ".." are taken literally, but trailing separators and later "." components still count as
  // naming the output, so "utt" + ".raw/" clashes with utt.raw.
  const Row rows[] = {
      {"data/utt01", ".wav", false, "data/utt01.wav"},
      {"data/utt01", ".wav", true, "data/utt01.wav"},
      {"utt.wav", ".wav", false, "utt.wav.wav"},
      {"utt", ".mfcc", false, "utt.mfcc"},
      {"utt", ".RAW", true, "utt.RAW"},         // letter case counts
      {"a/b", "/../b.raw", false, "a/b/../b.raw"},  // ".." counts
      {"utt", "", false, "utt"},
      {"data/utt01", ".raw", false, nullptr},
      {"data/utt01", ".param", true, nullptr},
      {"utt", ".mfcc", true, nullptr},
      {"utt", ".raw/", false, nullptr},  // a trailing separator makes no difference
      {"utt", ".param//", false, nullptr},
      {"utt", ".raw/.", false, nullptr},  // nor a "." component after the first
      {"utt", ".mfcc/./", true, nullptr},
  };
  for (const auto& row : rows) {
    const std::string stem = row.stem;
    SCOPED_TRACE(stem + " + " + row.extension + (row.sptk ? " (sptk)" : ""));
    Options options;
    options.input_extension = row.extension;
    // The third argument selects SPTK mode, which adds the .mfcc output.
    auto paths = output_paths(stem, options, row.sptk);
    if (row.input == nullptr) {
      ASSERT_FALSE(paths.ok());
      EXPECT_EQ(paths.error(), Error(IoError::invalid_input("audio input must differ from extraction outputs")));
      continue;
    }
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    EXPECT_EQ(paths->input, row.input);
    // The .raw and .param outputs are always listed; .mfcc is listed only in SPTK mode.
    const std::optional<std::string> mfcc = row.sptk ? std::optional(stem + ".mfcc") : std::nullopt;
    EXPECT_EQ(paths->outputs, (BatchOutputs{stem + ".raw", stem + ".param", mfcc}));
  }
}

TEST(OutputPaths, DefaultsToWaveInput) {
  // Default options give a .wav input extension.
  auto paths = output_paths("x", Options{}, false);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->input, "x.wav");
}

TEST(BatchError, DisplaysEachVariant) {
  struct Row {
    Error error;
    const char* text;
  };
  // Exit failures hold a raw wait status: 1 << 8 is exit code 1, a bare SIGKILL means killed by
  // signal 9, and WCOREFLAG adds "(core dumped)".
  const Row rows[] = {
      {IoError::from_os(ENOENT), "No such file or directory (os error 2)"},
      {IoError::invalid_input("audio input must differ from extraction outputs"),
       "audio input must differ from extraction outputs"},
      {SignalError{"audio dither overflows"}, "audio dither overflows"},
      {LaunchFailure{"mfcc", IoError::from_os(ENOENT)}, "cannot launch mfcc: No such file or directory (os error 2)"},
      {ExitFailure{"/usr/bin/lua5.4", {1 << 8}}, "/usr/bin/lua5.4 failed with exit status: 1"},
      {ExitFailure{"frame", {SIGKILL}}, "frame failed with signal: 9 (SIGKILL)"},
      {ExitFailure{"./delta", {SIGABRT | WCOREFLAG}}, "./delta failed with signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);
}

TEST(PrepareNative, PresetsGiveTheirColumnsOnTheSameFrames) {
  struct Row {
    std::uint32_t preset;
    std::size_t columns;
  };
  // Preset 1 gives 39 columns; presets 0 and 2 give 36.
  const Row rows[] = {{0, 36}, {1, 39}, {2, 36}};
  std::vector<NativeExtraction> results;
  for (const auto& row : rows) {
    ConstantUniform uniform(0.5f);
    // Default options neither dither nor resample, so the audio must equal the tone bit for bit.
    // The 200 frames amount to one per 80 samples of the 16000-sample tone.
    auto result = prepare_native(decoded(tone(), 16000), AudioOptions{}, row.preset, uniform);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->audio.sample_rate, 16000);
    EXPECT_EQ(bits_of(result->audio.samples), bits_of(tone()));
    EXPECT_EQ(result->features.frames, 200u);
    EXPECT_EQ(result->features.columns, row.columns);
    EXPECT_EQ(result->features.values.size(), 200u * row.columns);
    EXPECT_EQ(uniform.draws, 0u);  // no dither, no draws
    results.push_back(std::move(*result));
  }
  // Preset 1 only adds the energy after the 12 cepstra of preset 0; preset 2
  // computes other cepstra.
  const auto& mfcc = results[0].features.values;
  const auto& with_energy = results[1].features.values;
  for (std::size_t frame = 0; frame < 200; ++frame) {
    // Takes the first 12 values of each frame, with strides of 36 and 39 columns.
    const std::vector<float> plain(mfcc.begin() + frame * 36, mfcc.begin() + frame * 36 + 12);
    const std::vector<float> cepstra(with_energy.begin() + frame * 39, with_energy.begin() + frame * 39 + 12);
    ASSERT_EQ(bits_of(cepstra), bits_of(plain)) << "frame " << frame;
  }
  // Preset 2 must differ somewhere in its whole matrix from preset 0.
  EXPECT_NE(bits_of(results[2].features.values), bits_of(mfcc));
}

TEST(PrepareNative, DrawsDitherFromEitherSource) {
  AudioOptions options;
  options.dither_level = 0.5f;
  options.output_sample_rate = 16000;
  ConstantUniform uniform(0.5f);  // a draw of 0.5 adds nothing
  auto from_callable = prepare_native(decoded(tone(), 8000), options, 0, uniform);
  ASSERT_TRUE(from_callable.ok());
  // The input is at 8000 Hz, so there is one draw per input sample (16000) while the output
  // doubles to 32000 samples and 400 frames: dither is drawn before resampling.
  EXPECT_EQ(uniform.draws, 16000u);
  EXPECT_EQ(from_callable->audio.samples.size(), 32000u);
  EXPECT_EQ(from_callable->features.frames, 400u);

  auto sequence = audio::DitherSequence::windows();
  auto from_sequence = prepare_native(decoded(tone(), 16000), options, 0, sequence);
  ASSERT_TRUE(from_sequence.ok());
  auto expected = audio::DitherSequence::windows();
  for (int i = 0; i < 16000; ++i) expected.next_uniform();
  // After 16000 draws, the passed sequence's next draw must equal the 16001st draw of a fresh one.
  EXPECT_EQ(sequence.next_uniform(), expected.next_uniform());  // advanced by one draw per sample
}

TEST(PrepareNative, FailuresAreSignalErrors) {
  ConstantUniform uniform(0.5f);
  auto no_rate = prepare_native(decoded(tone(), 0), AudioOptions{}, 0, uniform);
  ASSERT_FALSE(no_rate.ok());
  EXPECT_EQ(no_rate.error(),
            Error(SignalError{"audio requires finite samples, finite dither and positive bounded sample rates"}));
  // A rate beyond the signed 32-bit range is refused, not wrapped into use.
  auto huge_rate = prepare_native(decoded(tone(), 0x80000000u), AudioOptions{}, 0, uniform);
  ASSERT_FALSE(huge_rate.ok());
  EXPECT_EQ(huge_rate.error(), no_rate.error());

  AudioOptions dither;
  dither.dither_level = 1.0f;
  ConstantUniform out_of_range(1.5f);
  auto bad_draw = prepare_native(decoded(tone(), 16000), dither, 0, out_of_range);
  ASSERT_FALSE(bad_draw.ok());
  EXPECT_EQ(bad_draw.error().display(), "audio dither draws must be in zero to one");
}

class ExtractFile : public BatchFiles {
 protected:
  // Each test gets the tone as a 16-bit WAVE file at data/utt01.wav; the stem has no extension,
  // and the default options add .wav.
  void SetUp() override {
    BatchFiles::SetUp();
    write_wave("data/utt01.wav", tone(), 16000);
    stem_ = path("data/utt01");
  }

  Result<BatchOutputs, Error> extract(const Extractor& extractor, const Options& options = {}) {
    return extract_file(stem_, options, extractor, uniform_);
  }

  std::string stem_;
  // One constant source is shared by every extraction in a test; a draw of 0.5 adds nothing when
  // dither is on.
  ConstantUniform uniform_{0.5f};
};

TEST_F(ExtractFile, NativeWritesTheSamplesAndFeaturesOfPrepareNative) {
  for (std::uint32_t preset : {0u, 1u, 2u}) {
    auto outputs = extract(NativeExtractor{preset});
    ASSERT_TRUE(outputs.ok()) << outputs.error().display();
    EXPECT_EQ(*outputs, (BatchOutputs{stem_ + ".raw", stem_ + ".param", std::nullopt}));
    // The expected values rely on the WAVE round trip being exact for the tone.
    auto expected = prepare_native(decoded(tone(), 16000), AudioOptions{}, preset, uniform_);
    ASSERT_TRUE(expected.ok());
    EXPECT_TRUE(holds(stem_ + ".raw", expected->audio.samples));
    EXPECT_TRUE(holds(stem_ + ".param", expected->features.values)) << "preset " << preset;
  }
}

TEST_F(ExtractFile, NativeFeatureFailureWritesNothing) {
  // Extreme float samples pass preparation, but their spectra overflow in
  // feature extraction.
  std::vector<float> extreme(800);
  // The alternating ±3e38 samples are finite, so preparation accepts them.
  for (std::size_t i = 0; i < extreme.size(); ++i) extreme[i] = i % 2 == 0 ? 3.0e38f : -3.0e38f;
  write_wave("extreme.wav", extreme, 16000, true);
  ASSERT_TRUE(audio::prepare(Audio{extreme, 16000}, AudioOptions{}, uniform_).ok());
  auto outputs = extract_file(path("extreme"), Options{}, NativeExtractor{0}, uniform_);
  ASSERT_FALSE(outputs.ok());
  EXPECT_TRUE(std::holds_alternative<SignalError>(outputs.error().value)) << outputs.error().display();
  // Neither file exists afterwards, so the native extractor writes nothing until its features
  // succeed.
  EXPECT_FALSE(fs::exists(dir_ / "extreme.raw"));
  EXPECT_FALSE(fs::exists(dir_ / "extreme.param"));
}

TEST_F(ExtractFile, FailuresBeforeTheRawFileWriteNothing) {
  Options clash;
  clash.input_extension = ".param";
  // The cases fail in turn on a path clash, an SPTK-only .mfcc clash, a missing input and a bad
  // dither draw.
  auto refused = extract(NativeExtractor{0}, clash);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "audio input must differ from extraction outputs");

  Options mfcc_input;
  mfcc_input.input_extension = ".mfcc";
  auto sptk_refused = extract(SptkExtractor{}, mfcc_input);
  ASSERT_FALSE(sptk_refused.ok());
  EXPECT_EQ(sptk_refused.error(), refused.error());

  // The Lua arguments never come into play, because reading the missing input fails first.
  auto missing = extract_file(path("data/absent"), Options{}, LuaExtractor{lua_interpreter, "x.lua", "/opt"}, uniform_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error(IoError::from_os(ENOENT)));

  Options dither;
  dither.audio.dither_level = 1.0f;
  ConstantUniform bad_draws(-0.1f);
  auto bad = extract_file(stem_, dither, SptkExtractor{}, bad_draws);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error(SignalError{"audio dither draws must be in zero to one"}));

  // Only utt01.wav remains in data, so none of these failures left a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);
}

TEST_F(ExtractFile, SptkWritesRawMfccAndParameters) {
  if (access((std::string(sptk_directory) + "frame").c_str(), X_OK) != 0) GTEST_SKIP() << "SPTK is not installed";
  const SptkPrograms programs{std::string(sptk_directory) + "frame", std::string(sptk_directory) + "mfcc",
                              std::string(sptk_directory) + "delta"};
  auto outputs = extract(SptkExtractor{programs});
  ASSERT_TRUE(outputs.ok()) << outputs.error().display();
  EXPECT_EQ(*outputs, (BatchOutputs{stem_ + ".raw", stem_ + ".param", stem_ + ".mfcc"}));
  EXPECT_TRUE(holds(stem_ + ".raw", tone()));
  // The file sizes are 200 frames times 12 cepstra, then 36 parameters, at 4 bytes each.
  EXPECT_EQ(fs::file_size(stem_ + ".mfcc"), 200u * 12 * 4);
  EXPECT_EQ(fs::file_size(stem_ + ".param"), 200u * 36 * 4);
}

TEST_F(ExtractFile, ExternalFailuresLeaveTheRawFile) {
  // The frame program cannot be launched, but the raw file is already written and stays; .mfcc is
  // never created.
  auto no_frame = extract(SptkExtractor{{"talvo-no-such-frame", "mfcc", "delta"}});
  ASSERT_FALSE(no_frame.ok());
  EXPECT_EQ(no_frame.error().display(), "cannot launch talvo-no-such-frame: No such file or directory (os error 2)");
  EXPECT_TRUE(holds(stem_ + ".raw", tone()));
  EXPECT_FALSE(fs::exists(stem_ + ".mfcc"));
  // Removing the raw file means the later check proves the Lua run wrote it again.
  fs::remove(stem_ + ".raw");

  if (access(lua_interpreter, X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
  // The script's failing command makes the interpreter exit 1, and the error names the
  // interpreter, not the command.
  write_file("failing.lua", "return function(run) run('exit 1') end\n");
  auto failing = extract(LuaExtractor{lua_interpreter, path("failing.lua"), "/opt/bin"});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().display(), std::string(lua_interpreter) + " failed with exit status: 1");
  EXPECT_TRUE(holds(stem_ + ".raw", tone()));
  EXPECT_TRUE(no_children());
}

TEST_F(ExtractFile, LuaReturnsTheParameterPathWhetherOrNotTheScriptWroteIt) {
  if (access(lua_interpreter, X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
  write_file("quiet.lua", "return function() end\n");
  // The script writes nothing, yet the outputs still list the .param path, and the file does not
  // exist.
  auto outputs = extract(LuaExtractor{lua_interpreter, path("quiet.lua"), "/opt/bin"});
  ASSERT_TRUE(outputs.ok()) << outputs.error().display();
  EXPECT_EQ(*outputs, (BatchOutputs{stem_ + ".raw", stem_ + ".param", std::nullopt}));
  EXPECT_FALSE(fs::exists(stem_ + ".param"));

  // The script reads the raw file it is given and writes the parameters.
  write_file("copy.lua",
             "return function(run, stem, raw, prefix)\n"
             "  local input = assert(io.open(raw, 'rb'))\n"
             "  local output = assert(io.open(stem .. '.param', 'wb'))\n"
             "  output:write(input:read('a'))\n"
             "  input:close()\n"
             "  output:close()\n"
             "end\n");
  ASSERT_TRUE(extract(LuaExtractor{lua_interpreter, path("copy.lua"), "/opt/bin"}).ok());
  EXPECT_TRUE(holds(stem_ + ".param", tone()));
}

class Sptk : public BatchFiles {
 protected:
  void SetUp() override {
    BatchFiles::SetUp();
    for (const char* name : {"frame", "mfcc", "delta"}) {
      // The fixture skips if any of the three programs is missing; it then writes 1600 raw
      // samples.
      if (access((std::string(sptk_directory) + name).c_str(), X_OK) != 0) GTEST_SKIP() << "SPTK is not installed";
    }
    programs_ = {std::string(sptk_directory) + "frame", std::string(sptk_directory) + "mfcc",
                 std::string(sptk_directory) + "delta"};
    write_raw("utt.raw", 1600);
  }

  // Every run uses the utt.raw, utt.mfcc and utt.param paths in the test directory.
  Result<void, Error> run() { return sptk(programs_, path("utt.raw"), path("utt.mfcc"), path("utt.param")); }

  SptkPrograms programs_;
};

TEST_F(Sptk, WritesTwelveCepstraAndThirtySixParametersPerFrame) {
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error().display();
  // 1600 samples at a hop of 80 give 20 frames: 12 cepstra, then with delta
  // and acceleration 36 parameters of 4 bytes each.
  EXPECT_EQ(fs::file_size(dir_ / "utt.raw"), 1600u * 4);
  EXPECT_EQ(fs::file_size(dir_ / "utt.mfcc"), 20u * 12 * 4);
  EXPECT_EQ(fs::file_size(dir_ / "utt.param"), 20u * 36 * 4);
  EXPECT_TRUE(no_children());
}

TEST_F(Sptk, RecordsTheCommandLines) {
  // Stand-ins log their arguments, each to a log of its own: frame and mfcc
  // run at the same time, so one shared log would interleave in any order.
  // mfcc passes its input on so delta can run.
  programs_.frame = write_program("bin/frame", "echo frame \"$@\" > " + path("frame.log") + "; cat \"$5\"");
  programs_.mfcc = write_program("bin/mfcc", "echo mfcc \"$@\" > " + path("mfcc.log") + "; cat");
  programs_.delta = write_program("bin/delta", "echo delta \"$@\" > " + path("delta.log") + "; cat \"${13}\"");
  ASSERT_TRUE(run().ok());
  const std::string raw = path("utt.raw"), mfcc = path("utt.mfcc");
  EXPECT_EQ(file_text(path("frame.log")), "frame -l 512 -p 80 " + raw + "\n");
  EXPECT_EQ(file_text(path("mfcc.log")), "mfcc -l 512 -m 12 -s 16\n");
  EXPECT_EQ(file_text(path("delta.log")), "delta -l 12 -d -0.5 0 0.5 -d 0.25 0 -0.5 0 0.25 " + mfcc + "\n");
  // utt.param equal to utt.raw shows that stdout of mfcc went to utt.mfcc and stdout of delta went
  // to utt.param.
  EXPECT_EQ(file_text(dir_ / "utt.param"), file_text(dir_ / "utt.raw"));
}

TEST_F(Sptk, MissingMfccIsALaunchErrorAndTheRunningFrameIsKilledAndReaped) {
  // frame would run for a long time: only a kill ends it.
  programs_.frame = write_program("bin/frame", "exec sleep 1000");
  // frame is already running when mfcc fails to launch, so the error path must kill it and wait
  // for it.
  programs_.mfcc = path("bin/missing-mfcc");
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), Error(LaunchFailure{programs_.mfcc, IoError::from_os(ENOENT)}));
  EXPECT_EQ(result.error().display(), "cannot launch " + programs_.mfcc + ": No such file or directory (os error 2)");
  // No child left means the sleeping frame was both killed and reaped.
  EXPECT_TRUE(no_children());
  EXPECT_TRUE(fs::exists(dir_ / "utt.raw"));
  EXPECT_FALSE(fs::exists(dir_ / "utt.param"));
}

// A frame that cannot be launched must come before any output file is created.
TEST_F(Sptk, MissingFrameStartsNothingAndCreatesNoFile) {
  programs_.frame = "talvo-no-such-frame";
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cannot launch talvo-no-such-frame: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "utt.mfcc"));
  EXPECT_FALSE(fs::exists(dir_ / "utt.param"));
}

// Both frame and mfcc fail, but mfcc's status 1 is reported rather than frame's 2, and the marker
// file shows delta was never launched.
TEST_F(Sptk, FailingMfccIsReportedBeforeAFailingFrameAndDeltaNeverStarts) {
  programs_.frame = write_program("bin/frame", "exit 2");
  programs_.mfcc = write_program("bin/mfcc", "exit 1");
  programs_.delta = write_program("bin/delta", "touch " + path("delta-ran"));
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), programs_.mfcc + " failed with exit status: 1");
  EXPECT_FALSE(fs::exists(dir_ / "delta-ran"));
  EXPECT_FALSE(fs::exists(dir_ / "utt.param"));
  EXPECT_TRUE(no_children());
}

TEST_F(Sptk, FailingFrameAndDeltaNameTheirPrograms) {
  programs_.frame = write_program("bin/frame", "exit 4");
  auto frame_failed = run();
  ASSERT_FALSE(frame_failed.ok());
  // Exit code 4 appears as the wait status 4 << 8.
  EXPECT_EQ(frame_failed.error(), Error(ExitFailure{programs_.frame, {4 << 8}}));

  // The real frame is restored; delta kills its own shell ($$) with signal 9.
  programs_.frame = std::string(sptk_directory) + "frame";
  programs_.delta = write_program("bin/delta", "kill -9 $$");
  auto delta_failed = run();
  ASSERT_FALSE(delta_failed.ok());
  EXPECT_EQ(delta_failed.error().display(), programs_.delta + " failed with signal: 9 (SIGKILL)");
}

TEST_F(BatchFiles, FilePrimitivesRefuseAPathHoldingANulByte) {
  // Cut at its NUL, each path would name the file x.
  write_wave("x", tone(), 16000);
  const std::string before = file_text(path("x"));
  // std::string keeps the NUL, but a C call would stop at it. Each primitive must refuse the path,
  // leave x unchanged and create no file.
  const std::string cut = path("x") + std::string(1, '\0') + "y";
  const std::vector<float> values{1.0f};
  struct Row {
    const char* name;
    std::function<std::optional<IoError>()> call;
  };
  // Turns any Result into its error, or nullopt on success, so rows of different result types
  // compare alike.
  auto error_of = [](auto result) -> std::optional<IoError> {
    if (result.ok()) return std::nullopt;
    return std::move(result).error();
  };
  const Row rows[] = {
      {"raw float write", [&] { return error_of(rawfloat::write(cut, values)); }},
      {"raw float open", [&] { return error_of(rawfloat::FileReader::open(cut)); }},
      {"WAVE read", [&] { return error_of(signal::wave::read_file(cut, 1u << 20)); }},
      {"output file creation", [&] { return error_of(process::create_file(cut)); }},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(), IoError::invalid_input("path contains a NUL byte")) << row.name;
    EXPECT_EQ(file_text(path("x")), before) << row.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << row.name;
  }
}

TEST_F(BatchFiles, UncreatableOutputFileIsAnIoError) {
  write_raw("utt.raw", 160);
  // The programs are given as bare names; the .mfcc output sits in a directory that does not
  // exist.
  const SptkPrograms programs{"cat", "cat", "cat"};
  auto result = sptk(programs, path("utt.raw"), path("no-dir/utt.mfcc"), path("utt.param"));
  ASSERT_FALSE(result.ok());
  // Creating the output fails with ENOENT, and no child is left.
  EXPECT_EQ(result.error(), Error(IoError::from_os(ENOENT)));
  EXPECT_TRUE(no_children());
}

class Lua : public BatchFiles {
 protected:
  void SetUp() override {
    BatchFiles::SetUp();
    if (access(lua_interpreter, X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
  }

  Result<void, Error> run(const std::string& script, const std::string& stem, const std::string& executables) {
    // The raw path is only passed through; the scripts here never read it.
    return lua(lua_interpreter, script, stem, path("utt.raw"), executables);
  }
};

TEST_F(Lua, RunsTheScriptWithItsArgumentsAndModulesBesideIt) {
  // util.io is found as util/io.lua and pkg as pkg/init.lua beside the script.
  write_file("scripts/util/io.lua", "return { tag = 'io' }\n");
  write_file("scripts/pkg/init.lua", "return { tag = 'pkg' }\n");
  // The script returns a function that gets run, the stem, the raw path and the prefix, and run
  // must be the global try_execute.
  write_file("scripts/extract.lua",
             "local io_module = require('util.io')\n"
             "local pkg = require('pkg')\n"
             "return function(run, stem, raw, prefix)\n"
             "  run('true')\n"
             "  assert(run == try_execute)\n"
             "  local out = assert(io.open(stem .. '.param', 'w'))\n"
             "  out:write(table.concat({stem, raw, prefix, io_module.tag, pkg.tag}, '|'))\n"
             "  out:close()\n"
             "end\n");
  // No shell sees the stem, so its spaces and metacharacters stay as they are.
  const std::string stem = path("utt; touch $HOME `x`");
  // A slash is always appended to the executables directory, even when it already ends in one, so
  // "/opt/bin/" arrives as "/opt/bin//".
  for (const std::string executables : {"/opt/bin", "/opt/bin/"}) {
    auto result = run(path("scripts/extract.lua"), stem, executables);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(file_text(stem + ".param"), stem + "|" + path("utt.raw") + "|" + executables + "/|io|pkg");
  }
  EXPECT_TRUE(no_children());
}

TEST_F(Lua, ScriptFailuresAreFailedExitsNamingTheInterpreter) {
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"returns a table", "return {}\n"},
      {"returns nothing", "local x = 1\n"},
      {"command fails", "return function(run) run('exit 3') end\n"},
      {"raises", "return function() error('broken') end\n"},
      {"syntax error", "return function(\n"},
      {"missing module", "require('talvo_no_such_module')\nreturn function() end\n"},
      {"missing script", nullptr},
  };
  for (const auto& row : rows) {
    // The previous row's script is removed first, so the missing-script row really finds no file.
    fs::remove(dir_ / "extract.lua");
    if (row.script != nullptr) write_file("extract.lua", row.script);
    auto result = run(path("extract.lua"), path("utt"), "/opt/bin");
    ASSERT_FALSE(result.ok()) << row.name;
    // Every failure mode ends as interpreter exit code 1, shown as wait status 1 << 8.
    EXPECT_EQ(result.error(), Error(ExitFailure{lua_interpreter, {1 << 8}})) << row.name;
  }
  EXPECT_TRUE(no_children());
}

TEST_F(Lua, MissingInterpreterIsALaunchError) {
  const std::string interpreter = path("no-lua");
  // Nothing needs to exist but the interpreter path, and launching it fails.
  auto result = lua(interpreter, path("extract.lua"), path("utt"), path("utt.raw"), "/opt/bin");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cannot launch " + interpreter + ": No such file or directory (os error 2)");
}

TEST_F(Lua, TheBootstrapArrivesWholeOnStandardInput) {
  // A stand-in interpreter that keeps what it is fed and its arguments.
  const std::string interpreter =
      write_program("lua", "cat > " + path("fed") + "; printf '%s\\n' \"$@\" > " + path("arguments"));
  ASSERT_TRUE(lua(interpreter, "s.lua", "st", "r.raw", "d").ok());
  // The interpreter gets "-" first, then the script, stem, raw path and prefix, with a slash
  // appended to the prefix.
  EXPECT_EQ(file_text(dir_ / "arguments"), "-\ns.lua\nst\nr.raw\nd/\n");
  const std::string fed = file_text(dir_ / "fed");
  // The exact size catches a bootstrap that arrives cut short; its first line binds the four
  // arguments by position.
  EXPECT_EQ(fed.size(), 1053u);
  EXPECT_TRUE(fed.starts_with("local script, stem, raw, prefix = arg[1], arg[2], arg[3], arg[4]\n"));
}

}  // namespace
}  // namespace talvo::toolkit::batch
