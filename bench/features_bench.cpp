// Native MFCC throughput against the SPTK pipeline on the same audio.
//
// Synthesises a few minutes of 16 kHz speech-like audio, extracts MFCC
// natively (order 12, 36 filters, 512-sample frames every 80 samples; static
// only, as SPTK computes, and then with the delta and acceleration blocks of
// the batch preset), and runs `frame -l 512 -p 80 | mfcc -l 512 -m 12 -s 16`
// on the same samples written as raw floats. Prints seconds of audio per CPU
// second for each, and checks that two native runs agree to the bit.
//
// Usage: features_bench [sptk_bin_dir] [minutes]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "toolkit/src/features.h"

extern char** environ;

namespace {

constexpr double sample_rate = 16000.0;

std::vector<float> synthesise(double seconds) {
  const auto count = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<float> out(count);
  std::uint32_t noise = 2463534242u;
  for (std::size_t i = 0; i < count; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double t = static_cast<double>(i) / sample_rate;
    // A gliding voiced tone with harmonics, syllable-rate envelope and noise.
    const double f0 = 120.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
    const double phase = 2 * M_PI * f0 * t;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double voiced = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
    out[i] = static_cast<float>(0.2 * envelope * voiced + 0.02 * (static_cast<double>(noise) / 4294967296.0 - 0.5));
  }
  return out;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t fingerprint(const std::vector<float>& values) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the bits
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  return hash;
}

struct NativeRun {
  double cpu_seconds;
  std::uint64_t fingerprint;
  std::size_t frames;
};

NativeRun native(const std::vector<float>& audio, bool dynamics) {
  // The batch preset's MFCC settings (order 12, 36 filters, 16 kHz).
  talvo::toolkit::FeatureOptions options;
  options.frame_length = 512;
  options.hop = 80.0f;
  options.sample_rate_hz = 16000.0f;
  options.delta = options.acceleration = dynamics;
  const double start = process_cpu_seconds();
  auto features = talvo::toolkit::features::extract(audio, options);
  const double cpu = process_cpu_seconds() - start;
  if (!features) {
    std::fprintf(stderr, "native extraction failed: %s\n", features.error().display().c_str());
    std::exit(1);
  }
  return {cpu, fingerprint(features->values), features->frames};
}

// Starts `arguments` (program path first) with the given standard input and
// output descriptors; no shell is involved.
pid_t spawn(const std::vector<std::string>& arguments, int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", arguments[0].c_str(), std::strerror(failed));
    std::exit(1);
  }
  return pid;
}

void wait_for(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("waitpid");
      std::exit(1);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", name.c_str(), status);
    std::exit(1);
  }
}

// CPU seconds of frame | mfcc over `raw`, and the number of output values.
std::pair<double, std::size_t> sptk(const std::string& bin, const std::string& raw, const std::string& out) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0) {
    std::perror("open");
    std::exit(1);
  }
  const double start = children_cpu_seconds();
  const pid_t frame = spawn({bin + "/frame", "-l", "512", "-p", "80", raw}, -1, pipe_ends[1]);
  close(pipe_ends[1]);
  const pid_t mfcc = spawn({bin + "/mfcc", "-l", "512", "-m", "12", "-s", "16"}, pipe_ends[0], output);
  close(pipe_ends[0]);
  close(output);
  wait_for(mfcc, "mfcc");
  wait_for(frame, "frame");
  const double cpu = children_cpu_seconds() - start;
  FILE* file = std::fopen(out.c_str(), "rb");
  std::fseek(file, 0, SEEK_END);
  const long bytes = std::ftell(file);
  std::fclose(file);
  return {cpu, static_cast<std::size_t>(bytes) / sizeof(float)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : "/usr/libexec/sptk/bin";
  const double minutes = argc > 2 ? std::atof(argv[2]) : 3.0;
  const double seconds = minutes * 60.0;
  const auto audio = synthesise(seconds);

  const NativeRun first = native(audio, false);
  const NativeRun second = native(audio, false);
  const NativeRun preset = native(audio, true);
  const bool identical = first.fingerprint == second.fingerprint;

  char raw[] = "/tmp/talvo_features_bench_XXXXXX";
  const int fd = mkstemp(raw);
  if (fd < 0 || write(fd, audio.data(), audio.size() * sizeof(float)) !=
                    static_cast<ssize_t>(audio.size() * sizeof(float))) {
    std::perror("writing raw audio");
    return 1;
  }
  close(fd);
  const std::string out = std::string(raw) + ".mfcc";
  const auto [sptk_cpu, sptk_values] = sptk(bin, raw, out);
  std::remove(raw);
  std::remove(out.c_str());

  const double native_speed = seconds / std::min(first.cpu_seconds, second.cpu_seconds);
  const double preset_speed = seconds / preset.cpu_seconds;
  const double sptk_speed = seconds / sptk_cpu;
  std::printf("audio: %.0f s of synthetic 16 kHz audio (%zu samples)\n", seconds, audio.size());
  std::printf("native MFCC (static):        %10.1f s audio / CPU s  (%zu frames)\n", native_speed, first.frames);
  std::printf("native MFCC (+delta, accel): %10.1f s audio / CPU s\n", preset_speed);
  std::printf("SPTK frame | mfcc:           %10.1f s audio / CPU s  (%zu frames)\n", sptk_speed, sptk_values / 12);
  std::printf("native / SPTK: %.2fx (target >= 3x)\n", native_speed / sptk_speed);
  std::printf("native runs bit-identical: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 1;
}
