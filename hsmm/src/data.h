// The two per-utterance records the HSMM library works on: an observation
// (the utterance's feature frames, split into the model's streams) and a
// segmentation (its sequence of segments, each naming a duration state, one
// emission state per stream and the jumps that leave it).
//
// Both are plain owned values. The record checks here cover shape only; the
// operations that use a record check what else they need (ordered boundaries,
// existing state indices, finite values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::hsmm {

// One stream's features, frame-major: value j of frame t is entry t * D + j.
struct ObservationStreamData {
  std::vector<float> values;   // [T * D]
  std::size_t dimensions = 0;  // D

  friend bool operator==(const ObservationStreamData&, const ObservationStreamData&) = default;
};

struct ObservationData {
  std::vector<ObservationStreamData> streams;  // one per model stream, in the model's order
  std::size_t frames = 0;                      // T, shared by all streams

  // T frames of zeros in one stream per listed dimension.
  static Result<ObservationData, ModelError> create(std::size_t frames, std::span<const std::size_t> dimensions);

  // One stream of T frames of `dimension` that takes over `values` (T x
  // dimension of them, frame-major) without copying; the same checks and
  // messages as create.
  static Result<ObservationData, ModelError> adopt(std::size_t frames, std::size_t dimension,
                                                   std::vector<float>&& values);

  // Shape check: frame count within the stored format, at least one stream,
  // each stream's dimension positive and within the format and its storage
  // exactly T * D values.
  Result<void, ModelError> validate() const;

  friend bool operator==(const ObservationData&, const ObservationData&) = default;
};

// One outgoing jump of a segment.
struct JumpParameters {
  std::int32_t delta = 1;    // segments forward: 1 is the step to the next segment
  float probability = 1.0f;

  friend bool operator==(const JumpParameters&, const JumpParameters&) = default;
};

// N segments over S streams.
struct SegmentationData {
  std::vector<std::int32_t> boundaries;                // [N] exclusive cumulative end frames
  std::vector<std::int32_t> duration_states;           // [N] indices into the model's durations
  std::vector<std::vector<std::int32_t>> output_states;  // [S][N] indices into each stream's emissions
  // [N] the jumps leaving each segment; every list ends with the single delta-1 jump.
  std::vector<std::vector<JumpParameters>> outgoing;

  // Zeros everywhere and the single jump {1, 1.0} per segment; no checks.
  static SegmentationData create(std::size_t streams, std::size_t segments);

  // Equal lengths, then the jump-list rule. Values are not examined.
  Result<void, ModelError> validate() const;

  friend bool operator==(const SegmentationData&, const SegmentationData&) = default;
};

}  // namespace talvo::hsmm
