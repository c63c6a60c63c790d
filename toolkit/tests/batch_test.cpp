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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::toolkit::batch {
namespace {

namespace fs = std::filesystem;

constexpr const char* sptk_directory = "/usr/libexec/sptk/bin/";
constexpr const char* lua_interpreter = "/usr/bin/lua5.4";

std::string file_text(const fs::path& path) {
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
    char pattern[] = "/tmp/talvo-batch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_file(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // An executable shell script standing in for a program.
  std::string write_program(const std::string& name, const std::string& body) const {
    write_file(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_ / name, fs::perms::owner_all);
    return path(name);
  }

  void write_raw(const std::string& name, std::size_t samples) const {
    std::string bytes(samples * 4, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
      const float value = 1000.0f * std::sin(0.1f * static_cast<float>(i));
      std::memcpy(&bytes[i * 4], &value, 4);
    }
    write_file(name, bytes);
  }

  fs::path dir_;
};

TEST(OutputPaths, AppendsSuffixesAndRefusesAnInputThatIsAnOutput) {
  struct Row {
    const char* stem;
    const char* extension;
    bool sptk;
    const char* input;  // nullptr: the call must fail
  };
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
    auto paths = output_paths(stem, Options{row.extension}, row.sptk);
    if (row.input == nullptr) {
      ASSERT_FALSE(paths.ok());
      EXPECT_EQ(paths.error(), Error(IoError::invalid_input("audio input must differ from extraction outputs")));
      continue;
    }
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    EXPECT_EQ(paths->input, row.input);
    const std::optional<std::string> mfcc = row.sptk ? std::optional(stem + ".mfcc") : std::nullopt;
    EXPECT_EQ(paths->outputs, (BatchOutputs{stem + ".raw", stem + ".param", mfcc}));
  }
}

TEST(OutputPaths, DefaultsToWaveInput) {
  auto paths = output_paths("x", Options{}, false);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->input, "x.wav");
}

TEST(BatchError, DisplaysEachVariant) {
  struct Row {
    Error error;
    const char* text;
  };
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

class Sptk : public BatchFiles {
 protected:
  void SetUp() override {
    BatchFiles::SetUp();
    for (const char* name : {"frame", "mfcc", "delta"}) {
      if (access((std::string(sptk_directory) + name).c_str(), X_OK) != 0) GTEST_SKIP() << "SPTK is not installed";
    }
    programs_ = {std::string(sptk_directory) + "frame", std::string(sptk_directory) + "mfcc",
                 std::string(sptk_directory) + "delta"};
    write_raw("utt.raw", 1600);
  }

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
  // Stand-ins log their arguments; mfcc passes its input on so delta can run.
  const std::string log = path("log");
  programs_.frame = write_program("bin/frame", "echo frame \"$@\" >> " + log + "; cat \"$5\"");
  programs_.mfcc = write_program("bin/mfcc", "echo mfcc \"$@\" >> " + log + "; cat");
  programs_.delta = write_program("bin/delta", "echo delta \"$@\" >> " + log + "; cat \"${13}\"");
  ASSERT_TRUE(run().ok());
  const std::string raw = path("utt.raw"), mfcc = path("utt.mfcc");
  EXPECT_EQ(file_text(log),
            "frame -l 512 -p 80 " + raw + "\n" +                                                   //
                "mfcc -l 512 -m 12 -s 16\n" +                                                       //
                "delta -l 12 -d -0.5 0 0.5 -d 0.25 0 -0.5 0 0.25 " + mfcc + "\n");
  EXPECT_EQ(file_text(dir_ / "utt.param"), file_text(dir_ / "utt.raw"));
}

TEST_F(Sptk, MissingMfccIsALaunchErrorAndTheRunningFrameIsKilledAndReaped) {
  // frame would run for a long time: only a kill ends it.
  programs_.frame = write_program("bin/frame", "exec sleep 1000");
  programs_.mfcc = path("bin/missing-mfcc");
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), Error(LaunchFailure{programs_.mfcc, IoError::from_os(ENOENT)}));
  EXPECT_EQ(result.error().display(), "cannot launch " + programs_.mfcc + ": No such file or directory (os error 2)");
  EXPECT_TRUE(no_children());
  EXPECT_TRUE(fs::exists(dir_ / "utt.raw"));
  EXPECT_FALSE(fs::exists(dir_ / "utt.param"));
}

TEST_F(Sptk, MissingFrameStartsNothingAndCreatesNoFile) {
  programs_.frame = "talvo-no-such-frame";
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cannot launch talvo-no-such-frame: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "utt.mfcc"));
  EXPECT_FALSE(fs::exists(dir_ / "utt.param"));
}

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
  EXPECT_EQ(frame_failed.error(), Error(ExitFailure{programs_.frame, {4 << 8}}));

  programs_.frame = std::string(sptk_directory) + "frame";
  programs_.delta = write_program("bin/delta", "kill -9 $$");
  auto delta_failed = run();
  ASSERT_FALSE(delta_failed.ok());
  EXPECT_EQ(delta_failed.error().display(), programs_.delta + " failed with signal: 9 (SIGKILL)");
}

TEST_F(BatchFiles, UncreatableOutputFileIsAnIoError) {
  write_raw("utt.raw", 160);
  const SptkPrograms programs{"cat", "cat", "cat"};
  auto result = sptk(programs, path("utt.raw"), path("no-dir/utt.mfcc"), path("utt.param"));
  ASSERT_FALSE(result.ok());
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
    return lua(lua_interpreter, script, stem, path("utt.raw"), executables);
  }
};

TEST_F(Lua, RunsTheScriptWithItsArgumentsAndModulesBesideIt) {
  // util.io is found as util/io.lua and pkg as pkg/init.lua beside the script.
  write_file("scripts/util/io.lua", "return { tag = 'io' }\n");
  write_file("scripts/pkg/init.lua", "return { tag = 'pkg' }\n");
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
    fs::remove(dir_ / "extract.lua");
    if (row.script != nullptr) write_file("extract.lua", row.script);
    auto result = run(path("extract.lua"), path("utt"), "/opt/bin");
    ASSERT_FALSE(result.ok()) << row.name;
    EXPECT_EQ(result.error(), Error(ExitFailure{lua_interpreter, {1 << 8}})) << row.name;
  }
  EXPECT_TRUE(no_children());
}

TEST_F(Lua, MissingInterpreterIsALaunchError) {
  const std::string interpreter = path("no-lua");
  auto result = lua(interpreter, path("extract.lua"), path("utt"), path("utt.raw"), "/opt/bin");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cannot launch " + interpreter + ": No such file or directory (os error 2)");
}

TEST_F(Lua, TheBootstrapArrivesWholeOnStandardInput) {
  // A stand-in interpreter that keeps what it is fed and its arguments.
  const std::string interpreter =
      write_program("lua", "cat > " + path("fed") + "; printf '%s\\n' \"$@\" > " + path("arguments"));
  ASSERT_TRUE(lua(interpreter, "s.lua", "st", "r.raw", "d").ok());
  EXPECT_EQ(file_text(dir_ / "arguments"), "-\ns.lua\nst\nr.raw\nd/\n");
  const std::string fed = file_text(dir_ / "fed");
  EXPECT_EQ(fed.size(), 1053u);
  EXPECT_TRUE(fed.starts_with("local script, stem, raw, prefix = arg[1], arg[2], arg[3], arg[4]\n"));
}

}  // namespace
}  // namespace talvo::toolkit::batch
