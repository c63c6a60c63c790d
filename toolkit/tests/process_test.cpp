/*
 * Tests running programs directly, without a shell, with stdin and stdout each inherited, piped or
 * redirected to a file. Also covered are wait-status wording, reaping, killing, moved-from
 * handles, broken pipes, SIGPIPE defaults in children and file creation. Helpers read a descriptor
 * to end of file, read a file back, and ask the kernel whether a pid is still our child. File
 * tests run in a fresh temporary directory.
 */
#include "toolkit/src/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace talvo::toolkit::process {
namespace {

// Reads until read returns 0, meaning every write end is closed, or an error. It retries when
// interrupted by a signal, so a stray EINTR does not cut the text short.
std::string read_all(FileDescriptor fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when `pid` is neither running nor a zombie of ours.
bool reaped(pid_t pid) {
  int status = 0;
  // Because of WNOHANG, a running child returns 0 instead of blocking. A zombie is reaped by this
  // very call and returns its pid. Only ECHILD means no such child was left.
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

class ProcessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/talvo-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Raw waitpid encoding: an exit code sits in bits 8 to 15, a signal number in the low bits, and
// WCOREFLAG marks a core dump. Only exit code 0 counts as success.
TEST(ExitStatus, WordsExitsAndSignals) {
  struct Row {
    int wait_status;
    bool success;
    const char* text;
  };
  const Row rows[] = {
      {0, true, "exit status: 0"},
      {3 << 8, false, "exit status: 3"},
      {255 << 8, false, "exit status: 255"},
      {SIGKILL, false, "signal: 9 (SIGKILL)"},
      {SIGSEGV | WCOREFLAG, false, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& row : rows) {
    const ExitStatus status{row.wait_status};
    EXPECT_EQ(status.success(), row.success) << row.text;
    EXPECT_EQ(status.display(), row.text);
  }
}

TEST(Spawn, PipesInputThroughToOutput) {
  auto child = spawn({"cat", {}, Stdio::pipe(), Stdio::pipe()});
  ASSERT_TRUE(child.ok()) << child.error().display();
  // Closing our write end lets cat see end of file and exit; without it read_all would block
  // forever.
  ASSERT_TRUE(child->write_input("some bytes\n").ok());
  child->close_input();
  EXPECT_EQ(read_all(child->take_output()), "some bytes\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(reaped(child->id()));
}

// The producer's stdout pipe becomes the consumer's stdin, and the consumer writes straight into
// the file. The consumer can be waited on first: once the producer exits, its end of the pipe
// closes and cat sees end of file.
TEST_F(ProcessFiles, ArgumentsReachTheProgramUnchangedThroughAPipelineIntoAFile) {
  // No shell sees these: no expansion, splitting or command separation.
  const std::string argument = "a  b;touch $HOME/x `id` *";
  auto producer = spawn({"/bin/echo", {argument, "'c'"}, Stdio::inherit(), Stdio::pipe()});
  ASSERT_TRUE(producer.ok());
  auto file = create_file(dir_ / "out");
  ASSERT_TRUE(file.ok());
  auto consumer = spawn({"cat", {}, Stdio::from(producer->take_output()), Stdio::from(std::move(*file))});
  ASSERT_TRUE(consumer.ok());
  ASSERT_TRUE(consumer->wait()->success());
  ASSERT_TRUE(producer->wait()->success());
  // echo prints its arguments verbatim: double spaces, "$", backquotes, "*" and the single quotes
  // around c all reach the file as given.
  EXPECT_EQ(file_text(dir_ / "out"), argument + " 'c'\n");
}

TEST(Spawn, ReportsTheExitCode) {
  auto child = spawn({"/bin/sh", {"-c", "exit 3"}, {}, {}});
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->display(), "exit status: 3");
  // A second wait gives the same status rather than waiting on a reused id.
  EXPECT_EQ(child->wait()->display(), "exit status: 3");
}

TEST(Spawn, MissingProgramsFailToStart) {
  // Absolute paths, PATH lookups and the empty name all fail inside spawn itself with ENOENT, not
  // as a child exit status.
  for (const char* program : {"/nonexistent/talvo-program", "talvo-no-such-program-on-path", ""}) {
    auto child = spawn({program, {"x"}, Stdio::pipe(), Stdio::pipe()});
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error().display(), "No such file or directory (os error 2)") << program;
  }
}

// An explicit length keeps the NUL inside the std::string. Both a program and an argument
// containing NUL get the same invalid_input error.
TEST(Spawn, RefusesNulBytesInsteadOfCuttingThem) {
  auto in_program = spawn({std::string("/bin/true\0/x", 12), {}, {}, {}});
  ASSERT_FALSE(in_program.ok());
  EXPECT_EQ(in_program.error(), IoError::invalid_input("path contains a NUL byte"));
  auto in_argument = spawn({"/bin/echo", {std::string("a\0b", 3)}, {}, {}});
  ASSERT_FALSE(in_argument.ok());
  EXPECT_EQ(in_argument.error(), IoError::invalid_input("path contains a NUL byte"));
}

TEST(Child, KillAndReapLeavesNothingBehind) {
  auto child = spawn({"sleep", {"1000"}, Stdio::pipe(), {}});
  ASSERT_TRUE(child.ok());
  // Sends SIGKILL and waits, so the stored status is then the kill signal.
  child->kill_and_reap();
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(reaped(child->id()));
  EXPECT_EQ(child->wait()->display(), "signal: 9 (SIGKILL)");
  child->kill_and_reap();  // once reaped, nothing is signalled again
}

TEST(Child, MovedFromHandleOwnsNoProcess) {
  auto child = spawn({"sleep", {"1000"}, {}, {}});
  ASSERT_TRUE(child.ok());
  Child owner = std::move(*child);
  child->kill_and_reap();  // must not signal pid -1
  EXPECT_FALSE(owner.reaped());
  owner.kill_and_reap();
  EXPECT_TRUE(reaped(owner.id()));
}

TEST(Child, WritingToAnEndedChildIsABrokenPipeError) {
  auto child = spawn({"true", {}, Stdio::pipe(), {}});
  ASSERT_TRUE(child.ok());
  // Wait without closing our end first: the child ignores its input and ends.
  ASSERT_EQ(waitpid(child->id(), nullptr, 0), child->id());
  auto written = child->write_input("lost");
  ASSERT_FALSE(written.ok());
  // EPIPE (32) is returned as an error instead of a SIGPIPE ending the test process.
  EXPECT_EQ(written.error().display(), "Broken pipe (os error 32)");
  // This process was not stopped by SIGPIPE, and none is left pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Spawn, ChildrenGetTheDefaultSigpipeEvenWhenTheHostIgnoresIt) {
  // Hosts such as Python ignore SIGPIPE; a producer whose reader is gone must
  // still end by it rather than run on.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  // The ignore setting covers only the spawn call and is restored at once. An ignored disposition
  // survives exec, so "yes" ending by SIGPIPE shows the child started with the default action.
  sigaction(SIGPIPE, &ignore, &previous);
  auto child = spawn({"yes", {}, {}, Stdio::pipe()});
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child.ok());
  // Closing the only read end makes the next write by "yes" raise SIGPIPE (13).
  child->take_output().reset();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->display(), "signal: 13 (SIGPIPE)");
}

TEST_F(ProcessFiles, CreateFileTruncatesAndReportsFailures) {
  const auto path = dir_ / "file";
  // Content written beforehand shows that create_file truncates an existing file.
  std::ofstream(path) << "old content";
  auto file = create_file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(::write(file->get(), "new", 3), 3);
  file->reset();
  EXPECT_EQ(file_text(path), "new");

  // A missing parent directory is not created: the result is ENOENT.
  auto missing = create_file((dir_ / "no-dir" / "file").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvo::toolkit::process
