// Small models, utterances and segmentations for the scoring and search
// tests, hand-built or drawn from a seeded generator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm::testing {

// Sets dimensions to means.size() / weights.size(); for example, 1 weight and 2 means gives D = 2.
// An empty weights list gives 0 rather than dividing by zero. The floors are sized from means
// before means is moved out, so this line must stay ahead of the moves. There is one zero floor
// per mean value.
inline GaussianMixtureParameters mixture(std::vector<float> weights, std::vector<float> means,
                                         std::vector<float> variances) {
  GaussianMixtureParameters m;
  m.dimensions = weights.empty() ? 0 : means.size() / weights.size();
  m.variance_floors.assign(means.size(), 0.0f);
  m.weights = std::move(weights);
  m.means = std::move(means);
  m.variances = std::move(variances);
  return m;
}

inline DurationParameters duration_state(float mean, float variance, std::int32_t minimum = 0, std::int32_t maximum = 0) {
  DurationParameters d;
  d.mean = mean;
  d.variance = variance;
  d.minimum = minimum;
  d.maximum = maximum;
  return d;
}

// One stream, one dimension: emission state e is a unit-variance Gaussian at
// mean e, so frame value v scores -0.5 (v - e)^2 + const for state e.
inline ModelParameters line_model(std::size_t states, std::vector<DurationParameters> durations) {
  // Each emission state gets one component with weight 1 and variance 1, placed at its own index.
  // The durations vector is moved in unchanged, so its length doesn't have to match `states`.
  ModelParameters model;
  StreamParameters stream;
  for (std::size_t e = 0; e < states; ++e) stream.emissions.push_back(mixture({1.0f}, {static_cast<float>(e)}, {1.0f}));
  model.streams.push_back(stream);
  model.durations = std::move(durations);
  return model;
}

// Takes the frame count from the first stream only: values / dimensions. For example, 6 values
// with dimension 3 give 2 frames. This requires `dimensions` to have one entry per stream, with a
// nonzero first entry. No streams gives 0 frames.
inline ObservationData observation(std::vector<std::vector<float>> streams, std::vector<std::size_t> dimensions) {
  ObservationData o;
  o.frames = streams.empty() ? 0 : streams[0].size() / dimensions[0];
  for (std::size_t i = 0; i < streams.size(); ++i) o.streams.push_back({std::move(streams[i]), dimensions[i]});
  return o;
}

// Segment k uses output state k (every stream) and duration state `states[k]`.
inline SegmentationData segmentation(std::vector<std::int32_t> boundaries, std::vector<std::int32_t> duration_states,
                                     std::size_t streams = 1) {
  // create sizes every array from the stream and segment counts, then boundaries and duration
  // states are overwritten. `duration_states` should therefore have as many entries as
  // `boundaries`. Because each row is 0..N-1, the model needs at least N emission states per
  // stream.
  SegmentationData s = SegmentationData::create(streams, boundaries.size());
  s.boundaries = std::move(boundaries);
  s.duration_states = std::move(duration_states);
  for (auto& row : s.output_states) {
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = static_cast<std::int32_t>(k);
  }
  return s;
}

// A random model of `streams` streams (dimensions 1 to 3, one to three
// components, `emissions` states each) and `durations` duration states.
inline ModelParameters random_model(std::mt19937& rng, std::size_t streams, std::size_t emissions,
                                    std::size_t durations) {
  // `small` draws 1 to 3. Dimensions are drawn once per stream, so every emission in a stream
  // shares them, and random_observation relies on this. Weights are uniform. Means fall in [-2, 2)
  // and variances in [0.2, 2.2). A given seed reproduces the same model only while the order of
  // draws stays unchanged.
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> small(1, 3);
  ModelParameters model;
  for (std::size_t i = 0; i < streams; ++i) {
    StreamParameters stream;
    stream.weight = 0.5f + unit(rng);
    const std::size_t dims = small(rng);
    for (std::size_t e = 0; e < emissions; ++e) {
      const std::size_t components = small(rng);
      std::vector<float> weights(components, 1.0f / static_cast<float>(components));
      std::vector<float> means(components * dims);
      std::vector<float> variances(components * dims);
      for (float& m : means) m = 4.0f * unit(rng) - 2.0f;
      for (float& v : variances) v = 0.2f + 2.0f * unit(rng);
      stream.emissions.push_back(mixture(weights, means, variances));
    }
    model.streams.push_back(stream);
  }
  for (std::size_t d = 0; d < durations; ++d) {
    // Duration means fall in [1, 7) and variances in [0.5, 6.5). About one state in five gets
    // minimum 2, and about one in five gets a maximum of 3 to 6, since 4 * unit stays below 4.
    DurationParameters state = duration_state(1.0f + 6.0f * unit(rng), 0.5f + 6.0f * unit(rng));
    if (unit(rng) < 0.2f) state.minimum = 2;
    if (unit(rng) < 0.2f) state.maximum = 3 + static_cast<std::int32_t>(4.0f * unit(rng));
    model.durations.push_back(state);
  }
  return model;
}

// Values are drawn from N(0, 1.5) without regard to the model's means. Each stream's dimension is
// read from its first emission, so every stream needs at least one emission.
inline ObservationData random_observation(std::mt19937& rng, const ModelParameters& model, std::size_t frames) {
  std::normal_distribution<float> normal(0.0f, 1.5f);
  ObservationData o;
  o.frames = frames;
  for (const StreamParameters& stream : model.streams) {
    const std::size_t dims = stream.emissions[0].dimensions;
    ObservationStreamData s{std::vector<float>(frames * dims), dims};
    for (float& v : s.values) v = normal(rng);
    o.streams.push_back(std::move(s));
  }
  return o;
}

// Random ordered boundaries over `frames` (the last equal to it, empty
// segments allowed), random states, and optionally skips of 2 and 3 segments
// with random weights.
inline SegmentationData random_segmentation(std::mt19937& rng, const ModelParameters& model, std::size_t frames,
                                            std::size_t segments, bool skips) {
  // `segments` must be at least 1 for cuts.back() to exist. The model needs at least one duration
  // state and one emission per stream.
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  SegmentationData s = SegmentationData::create(model.streams.size(), segments);
  std::vector<std::int32_t> cuts(segments);
  std::uniform_int_distribution<std::int32_t> cut(0, static_cast<std::int32_t>(frames));
  for (auto& c : cuts) c = cut(rng);
  std::sort(cuts.begin(), cuts.end());
  // Sorting keeps boundaries non-decreasing, so repeated cuts become empty segments. Forcing the
  // last one to `frames` makes the segments cover every frame.
  cuts.back() = static_cast<std::int32_t>(frames);
  s.boundaries = cuts;
  std::uniform_int_distribution<std::int32_t> dur(0, static_cast<std::int32_t>(model.durations.size()) - 1);
  for (auto& d : s.duration_states) d = dur(rng);
  for (std::size_t i = 0; i < model.streams.size(); ++i) {
    std::uniform_int_distribution<std::int32_t> out(0, static_cast<std::int32_t>(model.streams[i].emissions.size()) - 1);
    for (auto& o : s.output_states[i]) o = out(rng);
  }
  // Each segment's list ends with its delta-1 jump. The delta-2 weight falls in [0.1, 0.4), the
  // delta-3 weight in [0, 0.1) and the delta-1 weight in [0.3, 1). The weights aren't normalised.
  // Without skips, `outgoing` keeps what create gave it.
  if (skips) {
    for (std::size_t k = 0; k < segments; ++k) {
      std::vector<JumpParameters> jumps;
      if (unit(rng) < 0.4f) jumps.push_back({2, 0.1f + 0.3f * unit(rng)});
      if (unit(rng) < 0.2f) jumps.push_back({3, 0.1f * unit(rng)});
      jumps.push_back({1, 0.3f + 0.7f * unit(rng)});
      s.outgoing[k] = jumps;
    }
  }
  return s;
}

// A dense frames x segments table (index t x N + j) stored in full.
inline StateScoreTable score_table(const std::vector<float>& values, std::size_t frames, std::size_t segments) {
  // The full band covers every cell. create fills it with -1e15, and the loop then overwrites each
  // cell from the row-major values. The results of Band::full and create are dereferenced without
  // checking them.
  auto band = Band::full(frames, segments, ModelError{"no memory"});
  auto table = StateScoreTable::create(*band, -1e15f, ModelError{"no memory"});
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t j = 0; j < segments; ++j) (*table)(t, j) = values[t * segments + j];
  }
  return std::move(*table);
}

}  // namespace talvo::hsmm::testing
