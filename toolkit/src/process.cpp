#include "toolkit/src/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/src/path.h"

extern char** environ;

namespace talvo::toolkit::process {

namespace {

constexpr mode_t created_file_mode = 0666;
// The standard streams: descriptors below this may be overwritten in the
// child by the dup2 actions, so a source descriptor must lie above them.
constexpr int first_free_descriptor = 3;

Result<std::pair<FileDescriptor, FileDescriptor>, IoError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::from_os(errno));
  return std::pair{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Moves `fd` above the standard streams. If our own standard input were closed,
// a new pipe could land on 0 or 1 and be overwritten by the other stream's
// dup2 before being copied.
Result<void, IoError> lift(FileDescriptor& fd) {
  if (!fd.valid() || fd.get() >= first_free_descriptor) return {};
  const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, first_free_descriptor);
  if (copy < 0) return fail(IoError::from_os(errno));
  fd = FileDescriptor(copy);
  return {};
}

// The child's end of one standard stream (empty when inherited) and, for a
// pipe, the end this process keeps.
struct Connection {
  FileDescriptor child_end;
  FileDescriptor parent_end;
};

Result<Connection, IoError> connect(Stdio& stdio, bool child_reads) {
  Connection connection;
  switch (stdio.kind) {
    case Stdio::Kind::inherit:
      break;
    case Stdio::Kind::pipe: {
      auto ends = make_pipe();
      if (!ends) return fail(ends.error());
      auto& [read_end, write_end] = *ends;
      connection.child_end = std::move(child_reads ? read_end : write_end);
      connection.parent_end = std::move(child_reads ? write_end : read_end);
      break;
    }
    case Stdio::Kind::descriptor:
      connection.child_end = std::move(stdio.descriptor);
      break;
  }
  if (auto lifted = lift(connection.child_end); !lifted) return fail(lifted.error());
  return connection;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool have_attributes = false;
  bool have_actions = false;

  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

int prepare(SpawnSetup& setup, const Connection& input, const Connection& output) {
  if (int error = posix_spawnattr_init(&setup.attributes)) return error;
  setup.have_attributes = true;
  // The child starts with no blocked signals and the default SIGPIPE action:
  // a host such as the Python interpreter ignores SIGPIPE, and an ignored
  // signal would otherwise stay ignored across exec, so a pipeline producer
  // whose reader is gone would run on instead of ending.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (int error = posix_spawnattr_setsigmask(&setup.attributes, &none)) return error;
  if (int error = posix_spawnattr_setsigdefault(&setup.attributes, &pipe_signal)) return error;
  if (int error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return error;
  }
  if (int error = posix_spawn_file_actions_init(&setup.actions)) return error;
  setup.have_actions = true;
  // dup2 clears close-on-exec on the copy, so only these two reach the program.
  if (input.child_end.valid()) {
    if (int error = posix_spawn_file_actions_adddup2(&setup.actions, input.child_end.get(), STDIN_FILENO)) {
      return error;
    }
  }
  if (output.child_end.valid()) {
    if (int error = posix_spawn_file_actions_adddup2(&setup.actions, output.child_end.get(), STDOUT_FILENO)) {
      return error;
    }
  }
  return 0;
}

Result<ExitStatus, IoError> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(IoError::from_os(errno));
  }
  return ExitStatus{status};
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

void FileDescriptor::reset() {
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileDescriptor, IoError> create_file(const std::string& path) {
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, created_file_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_os(errno));
  return FileDescriptor(fd);
}

bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::display() const {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Stopped or continued children are not reported: waits never ask for them.
  return "unrecognised wait status: " + std::to_string(wait_status);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Result<void, IoError> Child::write_input(std::string_view bytes) {
  if (!input_.valid()) return fail(IoError::from_os(EBADF));
  // Writing to a pipe whose reader is gone raises SIGPIPE, which would end
  // this whole process. Block it on this thread for the write and discard the
  // one the write raised, so the failure arrives as EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::write(input_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }

  if (error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return fail(IoError::from_os(error));
  return {};
}

Result<ExitStatus, IoError> Child::wait() {
  if (status_) return *status_;
  // A child blocked reading its input would never end while we hold the
  // pipe's write end open.
  close_input();
  auto status = wait_for(pid_);
  if (status) status_ = *status;
  return status;
}

void Child::kill_and_reap() {
  // pid -1 would signal every process we may signal: never without a child.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  close_input();
  auto status = wait_for(pid_);
  if (status) status_ = *status;
}

Result<Child, IoError> spawn(Command command) {
  // A C string cannot carry a NUL: it would silently cut the text and start a
  // different program or name a different file. The arguments that carry a
  // caller's text are all paths (files, scripts, stems, directories).
  if (auto checked = check_path({command.program}); !checked) return fail(std::move(checked).error());
  for (const auto& argument : command.arguments) {
    if (auto checked = check_path({argument}); !checked) return fail(std::move(checked).error());
  }
  auto input = connect(command.input, true);
  if (!input) return fail(input.error());
  auto output = connect(command.output, false);
  if (!output) return fail(output.error());

  SpawnSetup setup;
  if (int error = prepare(setup, *input, *output)) return fail(IoError::from_os(error));

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(command.program.data());
  for (auto& argument : command.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // As an exec would: a name with a slash is a path, a bare name is searched
  // for in PATH. glibc reports a failed exec (such as a missing program) here.
  const bool is_path = command.program.find('/') != std::string::npos;
  const int error = is_path ? posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                          argv.data(), environ)
                            : posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                           argv.data(), environ);
  if (error != 0) return fail(IoError::from_os(error));
  // The child's ends close here as `input` and `output` go out of scope.
  return Child(pid, std::move(input->parent_end), std::move(output->parent_end));
}

}  // namespace talvo::toolkit::process
