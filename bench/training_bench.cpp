// Times the expectation steps on one long utterance and a training iteration
// with one and with several workers. Synthetic data: a chain of phones in a
// 13-dimensional stream, each phone 8 to 12 frames long.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "hsmm/src/estimation.h"
#include "toolkit/src/training.h"

namespace {

using namespace talvo;

constexpr std::size_t kDimensions = 13;
constexpr std::size_t kStates = 40;

std::uint32_t next(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

hsmm::ModelParameters make_model() {
  hsmm::ModelParameters model;
  hsmm::StreamParameters stream;
  for (std::size_t e = 0; e < kStates; ++e) {
    auto mixture = *hsmm::GaussianMixtureParameters::create(2, kDimensions);
    for (std::size_t i = 0; i < mixture.means.size(); ++i) {
      mixture.means[i] = static_cast<float>((e * 7 + i) % 11) * 0.3f;
      mixture.variances[i] = 1.0f;
    }
    stream.emissions.push_back(mixture);
  }
  model.streams = {stream};
  hsmm::DurationParameters duration;
  duration.mean = 10.0f;
  duration.variance = 4.0f;
  model.durations.assign(kStates, duration);
  return model;
}

hsmm::AlignedDataset make_file(std::uint32_t seed, std::size_t segments) {
  hsmm::AlignedDataset file;
  hsmm::SegmentationData segmentation = hsmm::SegmentationData::create(1, segments);
  hsmm::ObservationData observation;
  observation.streams.resize(1);
  observation.streams[0].dimensions = kDimensions;
  std::int32_t end = 0;
  for (std::size_t k = 0; k < segments; ++k) {
    const std::size_t state = next(seed) % kStates;
    const std::int32_t length = 8 + static_cast<std::int32_t>(next(seed) % 5);
    for (std::int32_t t = 0; t < length; ++t) {
      for (std::size_t d = 0; d < kDimensions; ++d) {
        const float noise = static_cast<float>(next(seed) % 1000) / 1000.0f - 0.5f;
        observation.streams[0].values.push_back(static_cast<float>((state * 7 + d) % 11) * 0.3f + noise);
      }
    }
    end += length;
    segmentation.boundaries[k] = end;
    segmentation.duration_states[k] = static_cast<std::int32_t>(state);
    segmentation.output_states[0][k] = static_cast<std::int32_t>(state);
  }
  observation.frames = static_cast<std::size_t>(end);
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

}  // namespace

int main() {
  const hsmm::ModelParameters model = make_model();
  const hsmm::AlignedDataset long_file = make_file(7, 2000);
  const std::size_t frames = long_file.observations[0].frames;

  auto statistics = *hsmm::ModelSufficientStatistics::from_model(model);
  hsmm::HsmmOptions options;
  float likelihood = 0.0f;
  const double explicit_time = seconds([&] {
    likelihood = *hsmm::estimate_hsmm(statistics, model, long_file.observations[0], long_file.segmentations[0],
                                      options);
  });
  std::printf("explicit expectation: %zu frames, 2000 segments: %.3f s (log-likelihood %g)\n", frames,
              explicit_time, likelihood);
  const double geometric_time = seconds([&] {
    likelihood = *hsmm::estimate_geometric(statistics, model, long_file.observations[0],
                                           long_file.segmentations[0], 1.0f, 0.01f);
  });
  std::printf("geometric expectation: %.3f s (log-likelihood %g)\n", geometric_time, likelihood);

  std::vector<hsmm::AlignedDataset> files;
  for (std::uint32_t f = 0; f < 8; ++f) files.push_back(make_file(100 + f, 300));
  for (std::size_t workers : {1u, 4u}) {
    toolkit::training::Options training;
    training.workers = workers;
    const double time = seconds([&] {
      auto result = toolkit::training::train(model, files, training);
      if (!result) std::printf("training failed: %s\n", result.error().display().c_str());
    });
    std::printf("one training iteration over 8 files, %zu worker(s): %.3f s\n", workers, time);
  }
  return 0;
}
