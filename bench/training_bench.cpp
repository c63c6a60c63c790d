// Times the training expectation: one long utterance through each expectation
// step, then one training iteration over many files with 1, 2, 4 and 8
// workers, once over files of even length and once over files whose lengths
// spread 1:8, where the workers' balance shows. Synthetic data shaped like speech features: 39 dimensions in three
// streams of 13, phones of three states, 8 to 12 frames per state at a 5 ms
// hop. Prints seconds per iteration (the median of three), seconds per second
// of audio, the speed-up over one worker, and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "hsmm/src/estimation.h"
#include "toolkit/src/training.h"

namespace {

using namespace talvo;

constexpr std::size_t kStreams = 3;
constexpr std::size_t kDimensions = 13;   // per stream: 39 in all
constexpr std::size_t kPhones = 40;
constexpr std::size_t kStatesPerPhone = 3;
constexpr std::size_t kStates = kPhones * kStatesPerPhone;
constexpr double kHopSeconds = 0.005;
constexpr std::size_t kFiles = 64;
constexpr std::size_t kPhonesPerFile = 200;  // about 30 s of audio per file
constexpr std::size_t kUnevenUnit = 25;      // uneven files: 1 to 8 units of phones
constexpr std::size_t kRuns = 3;             // iterations timed per worker count; the median is shown

std::uint32_t next(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

float mean_of(std::size_t state, std::size_t d) { return static_cast<float>((state * 7 + d) % 11) * 0.3f; }

hsmm::ModelParameters make_model() {
  hsmm::ModelParameters model;
  for (std::size_t s = 0; s < kStreams; ++s) {
    hsmm::StreamParameters stream;
    for (std::size_t e = 0; e < kStates; ++e) {
      auto mixture = *hsmm::GaussianMixtureParameters::create(1, kDimensions);
      for (std::size_t d = 0; d < kDimensions; ++d) {
        mixture.means[d] = mean_of(e, d + s * kDimensions);
        mixture.variances[d] = 1.0f;
      }
      stream.emissions.push_back(mixture);
    }
    model.streams.push_back(stream);
  }
  hsmm::DurationParameters duration;
  duration.mean = 10.0f;
  duration.variance = 4.0f;
  model.durations.assign(kStates, duration);
  return model;
}

// One file of `phones` random phones, each state 8 to 12 frames long.
hsmm::AlignedDataset make_file(std::uint32_t seed, std::size_t phones) {
  const std::size_t segments = phones * kStatesPerPhone;
  hsmm::SegmentationData segmentation = hsmm::SegmentationData::create(kStreams, segments);
  hsmm::ObservationData observation;
  observation.streams.resize(kStreams);
  for (auto& stream : observation.streams) stream.dimensions = kDimensions;
  std::int32_t end = 0;
  std::size_t phone = 0;
  for (std::size_t k = 0; k < segments; ++k) {
    if (k % kStatesPerPhone == 0) phone = next(seed) % kPhones;
    const std::size_t state = phone * kStatesPerPhone + k % kStatesPerPhone;
    const std::int32_t length = 8 + static_cast<std::int32_t>(next(seed) % 5);
    for (std::int32_t t = 0; t < length; ++t) {
      for (std::size_t s = 0; s < kStreams; ++s) {
        for (std::size_t d = 0; d < kDimensions; ++d) {
          const float noise = static_cast<float>(next(seed) % 1000) / 1000.0f - 0.5f;
          observation.streams[s].values.push_back(mean_of(state, d + s * kDimensions) + noise);
        }
      }
    }
    end += length;
    segmentation.boundaries[k] = end;
    segmentation.duration_states[k] = static_cast<std::int32_t>(state);
    for (std::size_t s = 0; s < kStreams; ++s) segmentation.output_states[s][k] = static_cast<std::int32_t>(state);
  }
  observation.frames = static_cast<std::size_t>(end);
  hsmm::AlignedDataset file;
  file.observations.push_back(std::move(observation));
  file.segmentations.push_back(std::move(segmentation));
  return file;
}

template <class F>
double seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// One training iteration over `files` with 1, 2, 4 and 8 workers, each the
// median of three runs: a single run of a fraction of a second varies by a
// few percent on a shared machine.
void time_iterations(const hsmm::ModelParameters& model, const std::vector<hsmm::AlignedDataset>& files,
                     const char* name) {
  std::size_t frames = 0;
  for (const hsmm::AlignedDataset& file : files) frames += file.observations[0].frames;
  const double audio_seconds = frames * kHopSeconds;
  std::printf("training iteration over %zu files of %s, %.1f s of audio, 3-state phones, 39 dimensions:\n",
              files.size(), name, audio_seconds);
  double one_worker = 0.0;
  for (std::size_t workers : {1u, 2u, 4u, 8u}) {
    toolkit::training::Options training;
    training.workers = workers;
    std::array<double, kRuns> times{};
    for (double& time : times) {
      time = seconds([&] {
        auto result = toolkit::training::train(model, files, training);
        if (!result) std::printf("training failed: %s\n", result.error().display().c_str());
      });
    }
    std::sort(times.begin(), times.end());
    const double time = times[kRuns / 2];
    if (workers == 1) one_worker = time;
    std::printf("  %zu worker(s): %.3f s per iteration, %.5f s per second of audio (%.0fx real time),"
                " speed-up %.2fx\n",
                workers, time, time / audio_seconds, audio_seconds / time, one_worker / time);
  }
}

}  // namespace

int main() {
  const hsmm::ModelParameters model = make_model();

  const hsmm::AlignedDataset long_file = make_file(7, 700);
  const std::size_t long_frames = long_file.observations[0].frames;
  auto statistics = *hsmm::ModelSufficientStatistics::from_model(model);
  float likelihood = 0.0f;
  const double explicit_time = seconds([&] {
    likelihood = *hsmm::estimate_hsmm(statistics, model, long_file.observations[0], long_file.segmentations[0],
                                      hsmm::HsmmOptions{});
  });
  std::printf("explicit expectation, one utterance of %zu frames (%.1f s of audio), %zu segments: %.3f s"
              " (log-likelihood %g)\n",
              long_frames, long_frames * kHopSeconds, 700 * kStatesPerPhone, explicit_time, likelihood);
  const double geometric_time = seconds([&] {
    likelihood = *hsmm::estimate_geometric(statistics, model, long_file.observations[0],
                                           long_file.segmentations[0], 1.0f, 0.01f);
  });
  std::printf("geometric expectation, same utterance, slope 0.01: %.3f s (log-likelihood %g)\n", geometric_time,
              likelihood);

  std::vector<hsmm::AlignedDataset> files;
  for (std::uint32_t f = 0; f < kFiles; ++f) files.push_back(make_file(100 + f, kPhonesPerFile));
  time_iterations(model, files, "even length");

  // The same number of files, 25 to 200 phones each in a fixed random order.
  std::vector<hsmm::AlignedDataset> uneven;
  std::uint32_t seed = 5;
  for (std::uint32_t f = 0; f < kFiles; ++f) {
    uneven.push_back(make_file(300 + f, kUnevenUnit * (1 + next(seed) % 8)));
  }
  time_iterations(model, uneven, "uneven length (1:8)");
  std::printf("peak memory: %.1f MB\n", peak_megabytes());
  return 0;
}
