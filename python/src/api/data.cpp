/*
 * Implements the per-utterance data functions bound to Python: getters and setters over the hsmm
 * observation, segmentation and dataset records, plus wrappers over the toolkit's dataset,
 * segmentation and raw float readers. The checked setters build a small record that holds only the
 * new part, run that record's `validate`, and move the part into place only on success, so a
 * failed call leaves the held record unchanged. `segmentation_create` guards its allocation three
 * ways: the legacy count limit, a byte estimate compared with physical memory, and catching
 * allocation exceptions. Writers serialize through `hsmm::serial::write_to` into a fresh buffer.
 */
#include "python/src/api/data.h"

#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "hsmm/src/serial.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/rawfloat.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {
namespace {

// Segment and stream counts are stored as signed 32-bit numbers.
constexpr std::size_t SEGMENTATION_SHAPE_LIMIT = hsmm::LEGACY_COUNT_LIMIT;

// The bytes a new segmentation of this shape holds, or nothing when the sum
// does not fit a size.
std::optional<std::size_t> segmentation_bytes(std::size_t streams, std::size_t segments) {
  // Per segment: two `int32` values (one boundary and one duration state), one jump-list vector
  // header and one `JumpParameters` element. For example, where a vector header is 24 bytes and
  // `JumpParameters` is 8, `per_segment` is 8 + 24 + 8 = 40.
  const std::size_t per_segment = 2 * sizeof(std::int32_t) + sizeof(std::vector<JumpParameters>) +
                                  sizeof(JumpParameters);
  std::size_t states = 0;
  std::size_t lists = 0;
  std::size_t rest = 0;
  std::size_t total = 0;
  // The sum is states = streams × segments × 4, plus lists = streams × one vector header, plus
  // rest = segments × `per_segment`. With the sizes above, 2 streams and 1000 segments give 8000 +
  // 48 + 40000 = 48048 bytes. Any overflow gives nothing, which the caller treats as a failed
  // allocation. Allocator overhead is not counted.
  if (__builtin_mul_overflow(streams, segments, &states) ||
      __builtin_mul_overflow(states, sizeof(std::int32_t), &states) ||
      __builtin_mul_overflow(streams, sizeof(std::vector<std::int32_t>), &lists) ||
      __builtin_mul_overflow(segments, per_segment, &rest) || __builtin_add_overflow(states, lists, &total) ||
      __builtin_add_overflow(total, rest, &total)) {
    return std::nullopt;
  }
  return total;
}

// Reports the machine's memory in bytes from the page count and the page size.
std::size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // When the system cannot report either value, or the product overflows, the maximum size is
  // returned, so the memory check in `segmentation_create` never refuses on that ground.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page_size), &bytes)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return bytes;
}

// Python passes dimensions as `uint32`; the hsmm and toolkit readers take `size_t`.
std::vector<std::size_t> widened(const std::vector<std::uint32_t>& dimensions) {
  return std::vector<std::size_t>(dimensions.begin(), dimensions.end());
}

}  // namespace

// --- ObservationStream --------------------------------------------------------

ObservationStreamData observation_stream_create(std::size_t dimensions, std::vector<float> values) {
  // No check is made here. A stream is only checked when it is placed into an `Observation`
  // through `observation_set_stream` or `observation_replace`.
  return ObservationStreamData{std::move(values), dimensions};
}
std::size_t observation_stream_dimensions(const ObservationStreamData& stream) { return stream.dimensions; }
// Values are stored frame after frame; frame t occupies positions [t × dimensions, (t + 1) ×
// dimensions), as `observation_frame` reads them.
std::vector<float> observation_stream_values(const ObservationStreamData& stream) { return stream.values; }

// Both fields change together and nothing is checked, because a bare stream has no frame count to
// be checked against.
void observation_stream_replace(ObservationStreamData& stream, std::size_t dimensions, std::vector<float> values) {
  stream.values = std::move(values);
  stream.dimensions = dimensions;
}

// --- Observation ----------------------------------------------------------------

Result<ObservationData, ModelError> observation_create(std::size_t frames,
                                                       const std::vector<std::uint32_t>& dimensions) {
  return ObservationData::create(frames, widened(dimensions));
}

std::size_t observation_frames(const ObservationData& observation) { return observation.frames; }
std::size_t observation_streams(const ObservationData& observation) { return observation.streams.size(); }

// An index past the last stream gives nothing rather than an error; a valid index returns a copy
// of the stream.
std::optional<ObservationStreamData> observation_stream(const ObservationData& observation, std::size_t index) {
  if (index >= observation.streams.size()) return std::nullopt;
  return observation.streams[index];
}

Result<void, std::variant<ModelError, Message>> observation_set_stream(ObservationData& observation,
                                                                       std::size_t index,
                                                                       const ObservationStreamData& value) {
  // The index is checked before the stream, so a bad index is reported as a `Message` even when
  // the stream itself is also invalid.
  if (index >= observation.streams.size()) return fail(Message{"observation stream index out of range"});
  // Every Observation is valid from the moment it exists (made by shape or
  // from a file, or changed through a checked setter), so a new stream can
  // only break the record where it goes: the frame count it is checked
  // against stays, the streams before it pass. The record check of the same
  // frames holding the new stream alone therefore answers as the check of
  // the whole changed record would, without copying the other streams.
  ObservationData alone{{value}, observation.frames};
  // `alone` holds a copy of `value`. When the check fails, `observation` has not been touched.
  if (auto checked = alone.validate(); !checked) return fail(checked.error());
  // The copy that passed the check is moved in, so the stream is not copied a second time.
  observation.streams[index] = std::move(alone.streams[0]);
  return {};
}

Result<void, ModelError> observation_replace(ObservationData& observation, std::size_t frames,
                                             const std::vector<ObservationStreamData>& streams) {
  // Unlike `observation_set_stream`, the frame count may change here, so the whole candidate
  // record is checked before it replaces the held one.
  ObservationData candidate{streams, frames};
  if (auto checked = candidate.validate(); !checked) return checked;
  observation = std::move(candidate);
  return {};
}

std::optional<std::vector<float>> observation_frame(const ObservationData& observation, std::size_t stream,
                                                    std::size_t time) {
  // A time or stream index past the end gives nothing.
  if (time >= observation.frames || stream >= observation.streams.size()) return std::nullopt;
  const ObservationStreamData& data = observation.streams[stream];
  std::size_t begin = 0;
  std::size_t end = 0;
  // Computes begin = time × dimensions and end = begin + dimensions. For example, time 3 with 13
  // dimensions gives positions [39, 52). Overflow, or an end past the stored values, gives nothing
  // instead of reading out of bounds. Zero dimensions give an empty frame.
  if (__builtin_mul_overflow(time, data.dimensions, &begin) ||
      __builtin_add_overflow(begin, data.dimensions, &end) || end > data.values.size()) {
    return std::nullopt;
  }
  return std::vector<float>(data.values.begin() + static_cast<std::ptrdiff_t>(begin),
                            data.values.begin() + static_cast<std::ptrdiff_t>(end));
}

Result<void, ModelError> observation_validate(const ObservationData& observation) { return observation.validate(); }

// On a write failure the partly filled buffer is dropped and only the error is returned.
Result<Bytes, IoError> observation_write(const ObservationData& observation) {
  Bytes buffer;
  if (auto written = hsmm::serial::write_to(observation, buffer); !written) return fail(written.error());
  return buffer;
}

Result<ObservationData, IoError> observation_read_rawfloat(const Bytes& bytes,
                                                           const std::vector<std::uint32_t>& dimensions,
                                                           std::size_t maximum_frames) {
  // `maximum_frames` is handed to the toolkit reader as its cap on the frames read.
  return toolkit::dataset::read_observation(bytes, widened(dimensions), maximum_frames);
}

Result<ObservationData, IoError> observation_from_model_rawfloat(const Bytes& bytes,
                                                                 const hsmm::ModelParameters& model,
                                                                 std::size_t maximum_frames) {
  // The stream dimensions come from the model. If they cannot be derived, that error is returned
  // and no bytes are read.
  auto dimensions = toolkit::dataset::dimensions(model);
  if (!dimensions) return fail(std::move(dimensions.error()));
  return toolkit::dataset::read_observation(bytes, *dimensions, maximum_frames);
}

// --- JumpGroup --------------------------------------------------------------------

Result<std::vector<JumpParameters>, Message> jump_group_create(const std::vector<std::int32_t>& deltas,
                                                               const std::vector<float>& probabilities) {
  // Only the lengths are compared here; two empty lists give an empty group. The jump rule is
  // applied only when the group is placed through `segmentation_set_outgoing`.
  if (deltas.size() != probabilities.size()) return fail(Message{"jump deltas and probabilities differ"});
  std::vector<JumpParameters> jumps;
  jumps.reserve(deltas.size());
  // Pairs the deltas and probabilities by position; `jump_group_deltas` and
  // `jump_group_probabilities` split them back in the same order.
  for (std::size_t i = 0; i < deltas.size(); ++i) jumps.push_back(JumpParameters{deltas[i], probabilities[i]});
  return jumps;
}

std::size_t jump_group_length(const std::vector<JumpParameters>& jumps) { return jumps.size(); }

std::vector<std::int32_t> jump_group_deltas(const std::vector<JumpParameters>& jumps) {
  std::vector<std::int32_t> deltas;
  deltas.reserve(jumps.size());
  for (const auto& jump : jumps) deltas.push_back(jump.delta);
  return deltas;
}

std::vector<float> jump_group_probabilities(const std::vector<JumpParameters>& jumps) {
  std::vector<float> probabilities;
  probabilities.reserve(jumps.size());
  for (const auto& jump : jumps) probabilities.push_back(jump.probability);
  return probabilities;
}

// --- Segmentation -------------------------------------------------------------------

Result<SegmentationData, Message> segmentation_create(std::size_t streams, std::size_t segments) {
  // Checked before any memory estimate, because larger counts cannot be stored in the legacy
  // format.
  if (streams > SEGMENTATION_SHAPE_LIMIT || segments > SEGMENTATION_SHAPE_LIMIT) {
    return fail(Message{"segmentation shape exceeds the legacy format"});
  }
  // A shape within the limits may still need more memory than the machine
  // has. It is made of many small lists, so the system would grant each one
  // and the process would be killed while filling them: refuse it up front.
  const auto bytes = segmentation_bytes(streams, segments);
  // An overflowing estimate and an estimate above physical memory both get the same message as a
  // real allocation failure.
  if (!bytes || *bytes > physical_memory_bytes()) return fail(Message{"segmentation allocation failed"});
  // Allocation failures that still occur despite the estimate surface here and are reported as a
  // `Message` rather than escaping to Python.
  try {
    return SegmentationData::create(streams, segments);
  } catch (const std::bad_alloc&) {
    return fail(Message{"segmentation allocation failed"});
  } catch (const std::length_error&) {
    return fail(Message{"segmentation allocation failed"});
  }
}

// The stream count is the number of output-state lists, and the segment count is the number of
// boundaries.
std::size_t segmentation_streams(const SegmentationData& segmentation) { return segmentation.output_states.size(); }
std::size_t segmentation_segments(const SegmentationData& segmentation) { return segmentation.boundaries.size(); }
std::vector<std::int32_t> segmentation_boundaries(const SegmentationData& segmentation) {
  return segmentation.boundaries;
}

Result<void, Message> segmentation_set_boundaries(SegmentationData& segmentation,
                                                  const std::vector<std::int32_t>& values) {
  // Only a list of the same length is accepted, which keeps every per-segment list equally long.
  // `segmentation_set_outgoing` relies on this. The values themselves are not checked.
  if (values.size() != segmentation.boundaries.size()) return fail(Message{"boundary count differs"});
  segmentation.boundaries = values;
  return {};
}

std::vector<std::int32_t> segmentation_duration_states(const SegmentationData& segmentation) {
  return segmentation.duration_states;
}

Result<void, Message> segmentation_set_duration_states(SegmentationData& segmentation,
                                                       const std::vector<std::int32_t>& values) {
  // As with boundaries, only a list of the same length is accepted.
  if (values.size() != segmentation.duration_states.size()) return fail(Message{"duration state count differs"});
  segmentation.duration_states = values;
  return {};
}

Result<std::vector<std::int32_t>, Message> segmentation_output_states(const SegmentationData& segmentation,
                                                                      std::size_t stream) {
  // A stream index past the last list is reported as an error; a valid index returns a copy of
  // that list.
  if (stream >= segmentation.output_states.size()) return fail(Message{"output stream index out of range"});
  return segmentation.output_states[stream];
}

Result<void, Message> segmentation_set_output_states(SegmentationData& segmentation, std::size_t stream,
                                                     const std::vector<std::int32_t>& values) {
  if (stream >= segmentation.output_states.size()) return fail(Message{"output stream index out of range"});
  // The list for each stream keeps its length, for the same reason as the boundaries.
  if (values.size() != segmentation.output_states[stream].size()) return fail(Message{"output state count differs"});
  segmentation.output_states[stream] = values;
  return {};
}

std::optional<std::vector<JumpParameters>> segmentation_outgoing(const SegmentationData& segmentation,
                                                                 std::size_t state) {
  // The index must fit both the boundaries and the jump lists; otherwise nothing is returned.
  if (state >= segmentation.boundaries.size() || state >= segmentation.outgoing.size()) return std::nullopt;
  return segmentation.outgoing[state];
}

Result<void, std::variant<ModelError, Message>> segmentation_set_outgoing(SegmentationData& segmentation,
                                                                          std::size_t state,
                                                                          const std::vector<JumpParameters>& jumps) {
  // Only the jump-list count is checked here. A bad index is reported as a `Message` before the
  // jumps are looked at.
  if (state >= segmentation.outgoing.size()) return fail(Message{"jump state index out of range"});
  // Every Segmentation is consistent from the moment it exists (made by
  // shape or from states, changed by setters that keep every length or by
  // this one), so new jumps for one segment can only break that segment's
  // list: the lengths stay equal, and the jump rule fails exactly when the
  // new list breaks it. The record check of a single segment holding the new
  // list therefore answers as the check of the whole changed record would,
  // without copying the others.
  SegmentationData alone = SegmentationData::create(0, 1);
  // The one-segment record has no streams and holds a copy of `jumps`. When the check below fails,
  // `segmentation` is unchanged.
  alone.outgoing[0] = jumps;
  if (auto checked = alone.validate(); !checked) return fail(checked.error());
  // The list that passed the check is moved in rather than copied again.
  segmentation.outgoing[state] = std::move(alone.outgoing[0]);
  return {};
}

// The whole record is replaced with a copy of `value`, and nothing is validated here.
void segmentation_replace(SegmentationData& segmentation, const SegmentationData& value) { segmentation = value; }

Result<void, ModelError> segmentation_validate(const SegmentationData& segmentation) {
  return segmentation.validate();
}

Result<Bytes, IoError> segmentation_write(const SegmentationData& segmentation) {
  Bytes buffer;
  if (auto written = hsmm::serial::write_to(segmentation, buffer); !written) return fail(written.error());
  return buffer;
}

Result<SegmentationData, IoError> segmentation_from_states(const std::vector<toolkit::labels::State>& states,
                                                           const hsmm::ModelParameters& model) {
  // Builds the segmentation from label states and the model; any failure from the toolkit reader
  // is returned as an `IoError`.
  return toolkit::dataset::read_segmentation(states, model);
}

// --- Dataset -------------------------------------------------------------------------

AlignedDataset dataset_create() { return AlignedDataset{}; }
// The getters return a copy of the whole list, and the setters replace it whole, without comparing
// the two lists' lengths.
std::vector<ObservationData> dataset_observations(const AlignedDataset& dataset) { return dataset.observations; }
void dataset_set_observations(AlignedDataset& dataset, const std::vector<ObservationData>& values) {
  dataset.observations = values;
}
std::vector<SegmentationData> dataset_segmentations(const AlignedDataset& dataset) { return dataset.segmentations; }
void dataset_set_segmentations(AlignedDataset& dataset, const std::vector<SegmentationData>& values) {
  dataset.segmentations = values;
}

// The candidate is built from copies and then moved in; the pairing of observations to
// segmentations is not checked.
void dataset_replace(AlignedDataset& dataset, const std::vector<ObservationData>& observations,
                     const std::vector<SegmentationData>& segmentations) {
  AlignedDataset candidate{observations, segmentations};
  dataset = std::move(candidate);
}

// --- Module functions -----------------------------------------------------------------

Result<std::uint64_t, IoError> feature_frame_count(std::uint64_t bytes, std::size_t dimensions) {
  // Forwards to the toolkit, which reports any failure as an `IoError`.
  return toolkit::segmentation::feature_frame_count(bytes, dimensions);
}

// --- Raw float module functions ---------------------------------------------------------

Result<std::vector<float>, IoError> rawfloat_read(const Bytes& bytes, std::size_t maximum_samples) {
  // `maximum_samples` is passed to the toolkit reader as its cap on the samples read.
  return toolkit::rawfloat::read(bytes, maximum_samples);
}

// Encoding cannot fail, so the bytes are returned directly without a `Result`.
Bytes rawfloat_write(const std::vector<float>& values) { return toolkit::rawfloat::encode(values); }

}  // namespace talvo::python::api
