// What the Python classes of the per-utterance data do with their values: the
// functions behind ObservationStream, Observation, JumpGroup, Segmentation
// and Dataset, and the raw float module functions. Each takes the class's
// inner value and converted arguments and returns a value or an error.
//
// Observations and segmentations stay consistent under every change made
// here: a change is built on a copy, checked, and only then handed over.
// The dataset is a plain pair of lists and is never checked here; the
// operations that consume one check the pairing themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "python/src/api/api.h"
#include "toolkit/src/segmentation.h"

namespace talvo::python::api {

using hsmm::AlignedDataset;
using hsmm::JumpParameters;
using hsmm::ObservationData;
using hsmm::ObservationStreamData;
using hsmm::SegmentationData;
using Bytes = std::vector<std::uint8_t>;

// ObservationStream
ObservationStreamData observation_stream_create(std::size_t dimensions, std::vector<float> values);
// Returns the stored dimension count as it is, without checking it against the values.
std::size_t observation_stream_dimensions(const ObservationStreamData& stream);
// Returns a copy of every value, stored frame after frame.
std::vector<float> observation_stream_values(const ObservationStreamData& stream);
// Replaces the dimensions and the values together, without any check.
void observation_stream_replace(ObservationStreamData& stream, std::size_t dimensions, std::vector<float> values);

// Observation
Result<ObservationData, ModelError> observation_create(std::size_t frames, const std::vector<std::uint32_t>& dimensions);
std::size_t observation_frames(const ObservationData& observation);
std::size_t observation_streams(const ObservationData& observation);
// Gives nothing when `index` is past the last stream; otherwise a copy of that stream.
std::optional<ObservationStreamData> observation_stream(const ObservationData& observation, std::size_t index);
// Returns a `Message` for a bad index and a `ModelError` when the record check rejects the stream;
// on either failure the observation is unchanged.
Result<void, std::variant<ModelError, Message>> observation_set_stream(ObservationData& observation,
                                                                       std::size_t index,
                                                                       const ObservationStreamData& value);
// Replaces the frame count and all the streams together, or nothing at all when the new record
// fails its check.
Result<void, ModelError> observation_replace(ObservationData& observation, std::size_t frames,
                                             const std::vector<ObservationStreamData>& streams);
// Returns a copy of the values of one frame of one stream, or nothing when an index is out of
// range.
std::optional<std::vector<float>> observation_frame(const ObservationData& observation, std::size_t stream,
                                                    std::size_t time);
Result<void, ModelError> observation_validate(const ObservationData& observation);
Result<Bytes, IoError> observation_write(const ObservationData& observation);
// Reads raw float bytes into streams of the given dimensions, reading at most `maximum_frames`
// frames.
Result<ObservationData, IoError> observation_read_rawfloat(const Bytes& bytes,
                                                           const std::vector<std::uint32_t>& dimensions,
                                                           std::size_t maximum_frames);
// Same as `observation_read_rawfloat`, but the stream dimensions are taken from `model`.
Result<ObservationData, IoError> observation_from_model_rawfloat(const Bytes& bytes,
                                                                 const hsmm::ModelParameters& model,
                                                                 std::size_t maximum_frames);

// JumpGroup
Result<std::vector<JumpParameters>, Message> jump_group_create(const std::vector<std::int32_t>& deltas,
                                                               const std::vector<float>& probabilities);
// The length is the number of (delta, probability) pairs.
std::size_t jump_group_length(const std::vector<JumpParameters>& jumps);
std::vector<std::int32_t> jump_group_deltas(const std::vector<JumpParameters>& jumps);
std::vector<float> jump_group_probabilities(const std::vector<JumpParameters>& jumps);

// Segmentation
Result<SegmentationData, Message> segmentation_create(std::size_t streams, std::size_t segments);
std::size_t segmentation_streams(const SegmentationData& segmentation);
std::size_t segmentation_segments(const SegmentationData& segmentation);
std::vector<std::int32_t> segmentation_boundaries(const SegmentationData& segmentation);
// Fails when the new list's length differs from the current one; the values are not checked.
Result<void, Message> segmentation_set_boundaries(SegmentationData& segmentation,
                                                  const std::vector<std::int32_t>& values);
std::vector<std::int32_t> segmentation_duration_states(const SegmentationData& segmentation);
Result<void, Message> segmentation_set_duration_states(SegmentationData& segmentation,
                                                       const std::vector<std::int32_t>& values);
// Returns a `Message` when `stream` is past the last output-state list.
Result<std::vector<std::int32_t>, Message> segmentation_output_states(const SegmentationData& segmentation,
                                                                      std::size_t stream);
Result<void, Message> segmentation_set_output_states(SegmentationData& segmentation, std::size_t stream,
                                                     const std::vector<std::int32_t>& values);
// Gives nothing when `state` is past the segments or past the jump lists.
std::optional<std::vector<JumpParameters>> segmentation_outgoing(const SegmentationData& segmentation,
                                                                 std::size_t state);
// Returns a `Message` for a bad index and a `ModelError` when the jump list breaks the record
// check.
Result<void, std::variant<ModelError, Message>> segmentation_set_outgoing(SegmentationData& segmentation,
                                                                          std::size_t state,
                                                                          const std::vector<JumpParameters>& jumps);
// Replaces the whole record without checking it.
void segmentation_replace(SegmentationData& segmentation, const SegmentationData& value);
Result<void, ModelError> segmentation_validate(const SegmentationData& segmentation);
Result<Bytes, IoError> segmentation_write(const SegmentationData& segmentation);
Result<SegmentationData, IoError> segmentation_from_states(const std::vector<toolkit::labels::State>& states,
                                                           const hsmm::ModelParameters& model);

// Dataset
AlignedDataset dataset_create();
// The dataset accessors copy whole lists in and out, and never compare their lengths.
std::vector<ObservationData> dataset_observations(const AlignedDataset& dataset);
void dataset_set_observations(AlignedDataset& dataset, const std::vector<ObservationData>& values);
std::vector<SegmentationData> dataset_segmentations(const AlignedDataset& dataset);
void dataset_set_segmentations(AlignedDataset& dataset, const std::vector<SegmentationData>& values);
void dataset_replace(AlignedDataset& dataset, const std::vector<ObservationData>& observations,
                     const std::vector<SegmentationData>& segmentations);

// Module function: the whole frames in a feature file of `bytes` bytes whose
// frames hold `dimensions` values.
Result<std::uint64_t, IoError> feature_frame_count(std::uint64_t bytes, std::size_t dimensions);

// Raw float module functions
Result<std::vector<float>, IoError> rawfloat_read(const Bytes& bytes, std::size_t maximum_samples);
// Encodes the values as raw float bytes; this cannot fail.
Bytes rawfloat_write(const std::vector<float>& values);

}  // namespace talvo::python::api
