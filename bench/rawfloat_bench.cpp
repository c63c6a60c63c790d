// Raw float throughput: writing a feature-sized file, reading it back from
// disk and from memory, and splitting it into a model's streams.
//
// Writes `megabytes` of 32-bit floats (default 256) to a file in /tmp, reads
// it back through the 8 KiB buffered file reader and from bytes in memory,
// and reads it as an observation of three 13-dimensional streams. Prints
// megabytes per CPU second for each step, and checks that every route gives
// back the bits that were written.
//
// Usage: rawfloat_bench [megabytes]
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "toolkit/src/dataset.h"
#include "toolkit/src/rawfloat.h"

namespace {

using namespace talvo::toolkit;

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

template <class Step>
void timed(const char* name, double megabytes, Step&& step) {
  const double start = cpu_seconds();
  step();
  const double seconds = cpu_seconds() - start;
  std::printf("%-28s %8.3f s  %10.1f MB/s\n", name, seconds, megabytes / seconds);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 256.0;
  // A whole number of 39-value frames, so the observation read succeeds.
  constexpr std::size_t width = 39;
  const auto frames = static_cast<std::size_t>(megabytes * 1e6 / 4.0 / width);
  std::vector<float> values(frames * width);
  std::uint32_t state = 2463534242u;
  for (auto& v : values) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<float>(state) / 4294967296.0f - 0.5f;
  }
  const double size = static_cast<double>(values.size()) * 4.0 / 1e6;

  char name[] = "/tmp/talvo_rawfloat_bench_XXXXXX";
  const int descriptor = mkstemp(name);
  if (descriptor < 0) return 1;
  close(descriptor);
  const std::string path = name;

  bool agree = true;
  timed("write file", size, [&] { agree &= rawfloat::write(path, values).ok(); });

  timed("read file", size, [&] {
    auto file = rawfloat::FileReader::open(path);
    auto read = file ? rawfloat::read(std::move(*file), values.size()) : talvo::fail(file.error());
    agree &= read.ok() && same_bits(*read, values);
  });

  std::vector<std::uint8_t> bytes;
  timed("encode in memory", size, [&] { bytes = rawfloat::encode(values); });
  timed("read from memory", size, [&] {
    auto read = rawfloat::read(bytes, values.size());
    agree &= read.ok() && same_bits(*read, values);
  });

  const std::size_t dims[] = {13, 13, 13};
  timed("observation from memory", size, [&] {
    auto observation = dataset::read_observation(bytes, dims, frames);
    agree &= observation.ok() && observation->frames == frames &&
             std::bit_cast<std::uint32_t>(observation->streams[2].values.back()) ==
                 std::bit_cast<std::uint32_t>(values.back());
  });

  std::remove(path.c_str());
  std::printf("%zu frames of %zu values; routes agree: %s\n", frames, width, agree ? "yes" : "NO");
  return agree ? 0 : 1;
}
