/*
 * Builds and checks the observation and segmentation records. create checks every dimension and
 * size product, reserves all stream storage, then zero-fills it; adopt wraps a caller's buffer as
 * a single stream; the two validate methods check shape only. Every failure comes back as a
 * ModelError in the Result, and create turns allocation exceptions into ALLOCATION_FAILED.
 */
#include "hsmm/src/data.h"

#include <cassert>
#include <limits>
#include <new>
#include <stdexcept>

namespace talvo::hsmm {
namespace {

// Frame counts and dimensions are stored as signed 32-bit integers.
constexpr std::size_t I32_LIMIT = 2147483647;

constexpr ModelError BAD_DIMENSION{"observation dimensions must be positive and fit i32"};
constexpr ModelError ALLOCATION_FAILED{"observation allocation failed"};
constexpr ModelError BAD_SHAPE{"observation requires streams and a frame count fitting i32"};

}  // namespace

Result<ObservationData, ModelError> ObservationData::create(std::size_t frames,
                                                            std::span<const std::size_t> dimensions) {
  // Too many frames, or an empty dimension list, fails before anything is allocated; zero frames
  // passes and gives empty streams.
  if (frames > I32_LIMIT || dimensions.empty()) return fail(BAD_SHAPE);
  ObservationData observation;
  observation.frames = frames;
  try {
    observation.streams.reserve(dimensions.size());
    // Every stream's storage is reserved before any is filled, so that a
    // request too large for memory fails at once.
    for (const std::size_t d : dimensions) {
      if (d == 0 || d > I32_LIMIT) return fail(BAD_DIMENSION);
      // With both factors below 2^31, this can only trip where size_t is narrower than 62 bits,
      // for example a 32-bit size_t with 100000 frames of 50000 dimensions.
      if (frames > std::numeric_limits<std::size_t>::max() / d) {
        return fail(ModelError{"observation allocation overflows"});
      }
      ObservationStreamData stream;
      stream.dimensions = d;
      stream.values.reserve(frames * d);
      observation.streams.push_back(std::move(stream));
    }
    // Each assign fills exactly the reserved count, so no stream reallocates here and a memory
    // failure has already surfaced in the reserve loop.
    for (auto& stream : observation.streams) stream.values.assign(frames * stream.dimensions, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(ALLOCATION_FAILED);
  } catch (const std::length_error&) {
    return fail(ALLOCATION_FAILED);
  }
  return observation;
}

Result<ObservationData, ModelError> ObservationData::adopt(std::size_t frames, std::size_t dimension,
                                                           std::vector<float>&& values) {
  if (frames > I32_LIMIT) return fail(BAD_SHAPE);
  if (dimension == 0 || dimension > I32_LIMIT) return fail(BAD_DIMENSION);
  // The buffer length is checked only by this assert, so builds without assertions adopt any size;
  // validate() checks it in every build.
  assert(values.size() == frames * dimension);
  ObservationData observation;
  observation.frames = frames;
  try {
    observation.streams.push_back(ObservationStreamData{});
  } catch (const std::bad_alloc&) {
    return fail(ALLOCATION_FAILED);
  }
  observation.streams[0].dimensions = dimension;
  observation.streams[0].values = std::move(values);
  return observation;
}

Result<void, ModelError> ObservationData::validate() const {
  if (frames > I32_LIMIT) return fail(ModelError{"frame count exceeds the legacy format"});
  if (streams.empty()) return fail(ModelError{"an observation requires at least one stream"});
  for (const auto& stream : streams) {
    if (stream.dimensions == 0 || stream.dimensions > I32_LIMIT) return fail(BAD_DIMENSION);
    // Both factors are below 2^31, so the product cannot wrap.
    if (stream.values.size() != frames * stream.dimensions) {
      return fail(ModelError{"observation storage does not match dimensions"});
    }
  }
  return {};
}

SegmentationData SegmentationData::create(std::size_t streams, std::size_t segments) {
  SegmentationData segmentation;
  segmentation.boundaries.assign(segments, 0);
  segmentation.duration_states.assign(segments, 0);
  segmentation.output_states.assign(streams, std::vector<std::int32_t>(segments, 0));
  // Each segment gets the single jump {1, 1.0}, so a fresh segmentation already meets the jump
  // rule that validate checks.
  segmentation.outgoing.assign(segments, std::vector<JumpParameters>{JumpParameters{1, 1.0f}});
  return segmentation;
}

Result<void, ModelError> SegmentationData::validate() const {
  const std::size_t segments = boundaries.size();
  // Every array is measured against boundaries; zero streams leaves output_states empty and still
  // passes.
  bool consistent = duration_states.size() == segments && outgoing.size() == segments;
  for (const auto& states : output_states) consistent = consistent && states.size() == segments;
  if (!consistent) return fail(ModelError{"segmentation arrays have inconsistent lengths"});
  for (const auto& jumps : outgoing) {
    // For example, {3, 1} and {1} pass, while {} and {2} fail because they do not end in delta 1,
    // and {1, 1} fails because an earlier jump also has delta 1.
    bool terminated = !jumps.empty() && jumps.back().delta == 1;
    for (std::size_t i = 0; terminated && i + 1 < jumps.size(); ++i) terminated = jumps[i].delta != 1;
    if (!terminated) return fail(ModelError{"outgoing jumps must terminate with a single delta-1 transition"});
  }
  return {};
}

}  // namespace talvo::hsmm
