// Child processes: start a program with an argument vector, connect its
// standard input and output, feed it, wait for it, or kill and reap it.
//
// Programs are started directly with posix_spawn (posix_spawnp for a bare name
// without a slash, which searches the executable path), never through a shell:
// every argument reaches the program exactly as given.
//
// Descriptors are owned by `FileDescriptor` and closed when it goes. Every
// descriptor this module creates is close-on-exec, so a child receives only
// the standard streams it was given; the ends handed to a child are closed in
// this process once the child holds them.
//
// A `Child` is a handle on a started process. Dropping it does not stop the
// process: the owner either waits for it or calls `kill_and_reap`.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::toolkit::process {

// An owned file descriptor; -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Creates or truncates `path` for writing, with permission bits 0o666 before
// the process's file-creation mask. A path holding a NUL byte is refused.
[[nodiscard]] Result<FileDescriptor, IoError> create_file(const std::string& path);

// Where a child's standard input comes from, or its standard output goes.
struct Stdio {
  enum class Kind {
    inherit,     // the same stream as this process
    pipe,        // a new pipe whose other end the `Child` keeps
    descriptor,  // an open descriptor: a file, or another child's output pipe
  };
  Kind kind = Kind::inherit;
  FileDescriptor descriptor;  // for `Kind::descriptor`

  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Kind::pipe, {}}; }
  static Stdio from(FileDescriptor fd) { return {Kind::descriptor, std::move(fd)}; }
};

// A program to start. `program` is a path, or a bare name searched for in the
// executable path; it is also the child's argv[0]. Standard error is always
// inherited.
struct Command {
  std::string program;
  std::vector<std::string> arguments;
  Stdio input;
  Stdio output;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int wait_status = 0;

  // Exit code 0.
  bool success() const;
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" added
  // when the system reports a core dump.
  std::string display() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  Child(pid_t pid, FileDescriptor input, FileDescriptor output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}
  // A moved-from handle refers to no process (pid -1), so nothing can signal
  // or wait for the same child twice.
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t id() const { return pid_; }
  // True once a wait has returned the child's status.
  bool reaped() const { return status_.has_value(); }

  // Writes all of `bytes` to the child's input pipe. A child that has closed
  // its input (or ended) gives the broken-pipe error; this process is never
  // stopped by SIGPIPE for it.
  [[nodiscard]] Result<void, IoError> write_input(std::string_view bytes);
  // Closes this process's end of the input pipe, so the child reads its end.
  void close_input() { input_.reset(); }
  // Hands over the read end of the child's output pipe.
  FileDescriptor take_output() { return std::move(output_); }

  // Closes our end of the child's input pipe, so a child reading it cannot
  // wait for us forever, and waits for the child to end. Once reaped, returns
  // the same status again.
  [[nodiscard]] Result<ExitStatus, IoError> wait();
  // Sends SIGKILL and waits, ignoring failures of both: afterwards the child
  // neither runs nor lingers as a zombie. Does nothing once reaped.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  FileDescriptor input_;   // write end of the child's input pipe
  FileDescriptor output_;  // read end of the child's output pipe
  std::optional<ExitStatus> status_;
};

// Starts `command`. A program or argument holding a NUL byte is refused with
// the error of `check_path`; a failure to start (such as a missing program) is
// the system's error, and no process is left behind.
[[nodiscard]] Result<Child, IoError> spawn(Command command);

}  // namespace talvo::toolkit::process
