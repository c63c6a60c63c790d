// A small utterance for the expectation tests: three segments over twelve
// frames of one one-dimensional stream.
#pragma once

#include "hsmm/src/data.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/model.h"
#include "hsmm/tests/statistics_bits.h"

namespace talvo::hsmm::testing {

// Three segments over twelve frames of one one-dimensional stream: each
// segment has its own emission state (two components around 0, 3 and 6) and
// its own duration state, so every sum in the statistics belongs to exactly
// one segment.
inline ModelParameters three_state_model() {
  ModelParameters model;
  StreamParameters stream;
  for (int e = 0; e < 3; ++e) {
    const float centre = 3.0f * static_cast<float>(e);
    stream.emissions.push_back(mixture({0.5f, 0.5f}, {centre - 0.5f, centre + 0.5f}, {1.0f, 1.0f}, 1));
  }
  model.streams = {stream};
  model.durations = {duration(4.0f, 2.0f), duration(4.0f, 2.0f), duration(4.0f, 2.0f)};
  return model;
}

inline ObservationData twelve_frames() {
  ObservationData observation;
  observation.frames = 12;
  ObservationStreamData stream;
  stream.dimensions = 1;
  stream.values = {0.1f, -0.3f, 0.4f, 0.9f, 2.8f, 3.3f, 2.6f, 3.1f, 6.2f, 5.7f, 6.4f, 5.9f};
  observation.streams = {stream};
  return observation;
}

inline SegmentationData three_segments() {
  SegmentationData segmentation = SegmentationData::create(1, 3);
  segmentation.boundaries = {4, 8, 12};
  segmentation.duration_states = {0, 1, 2};
  segmentation.output_states = {{0, 1, 2}};
  return segmentation;
}

inline HsmmOptions radius(float r) {
  HsmmOptions options;
  options.state_radius = r;
  return options;
}

}  // namespace talvo::hsmm::testing
