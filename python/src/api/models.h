// What the Python classes of the model family do with their values: the
// functions behind Model, Stream, Gaussian and Duration (and DecodedModel),
// each taking the class's inner value and converted arguments and returning a
// value or an error. They hold the rules of the Python classes that the HSMM
// library leaves to its callers: index bounds, entry counts, the building of
// a stream, and reading and writing model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "hsmm/src/serial.h"
#include "python/src/api/api.h"

namespace talvo::python::api {

using hsmm::DurationParameters;
using hsmm::GaussianMixtureParameters;
using hsmm::ModelParameters;
using hsmm::StreamParameters;
using Bytes = std::vector<std::uint8_t>;

// Gaussian
Result<GaussianMixtureParameters, ModelError> gaussian_create(std::size_t components, std::size_t dimensions);
std::size_t gaussian_components(const GaussianMixtureParameters& mixture);
std::size_t gaussian_dimensions(const GaussianMixtureParameters& mixture);
std::vector<float> gaussian_weights(const GaussianMixtureParameters& mixture);
std::vector<float> gaussian_means(const GaussianMixtureParameters& mixture);
std::vector<float> gaussian_variances(const GaussianMixtureParameters& mixture);
std::vector<float> gaussian_variance_floors(const GaussianMixtureParameters& mixture);
// The arrays are taken by value so they can be moved into the candidate; mixture changes only if
// that candidate validates.
Result<void, ModelError> gaussian_replace(GaussianMixtureParameters& mixture, std::size_t dimensions,
                                          std::vector<float> weights, std::vector<float> means,
                                          std::vector<float> variances, std::vector<float> variance_floors);

// Stream
Result<StreamParameters, std::variant<ModelError, Message>> stream_create(std::size_t emissions,
                                                                          std::size_t components,
                                                                          std::size_t dimensions);
std::size_t stream_emissions(const StreamParameters& stream);
// Always a single entry.
std::vector<float> stream_weight(const StreamParameters& stream);
// Fails unless values has exactly one entry.
Result<void, Message> stream_set_weight(StreamParameters& stream, const std::vector<float>& values);
// A copy, or nullopt for an index past the end.
std::optional<GaussianMixtureParameters> stream_emission(const StreamParameters& stream, std::size_t index);
// An out-of-range index fails; the mixture is stored without validation.
Result<void, Message> stream_set_emission(StreamParameters& stream, std::size_t index,
                                          const GaussianMixtureParameters& value);
// Fails with a Message for a weight list that is not one entry or a ModelError from a mixture;
// stream is unchanged after either.
Result<void, std::variant<ModelError, Message>> stream_replace(StreamParameters& stream,
                                                               const std::vector<float>& weight,
                                                               const std::vector<GaussianMixtureParameters>& emissions);

// Duration
DurationParameters duration_create();
// Mean, variance and variance floor, in that order.
std::vector<float> duration_values(const DurationParameters& duration);
// Exactly three entries, in the order duration_values returns them.
Result<void, Message> duration_set_values(DurationParameters& duration, const std::vector<float>& values);
// Minimum, maximum and fixed mean, in that order.
std::vector<std::int32_t> duration_constraints(const DurationParameters& duration);
// Exactly three entries, in the order duration_constraints returns them.
Result<void, Message> duration_set_constraints(DurationParameters& duration,
                                               const std::vector<std::int32_t>& values);

// Model
ModelParameters model_create();
std::size_t model_streams(const ModelParameters& model);
std::size_t model_durations(const ModelParameters& model);
// Copies, or nullopt for an index past the end.
std::optional<StreamParameters> model_stream(const ModelParameters& model, std::size_t index);
std::optional<DurationParameters> model_duration(const ModelParameters& model, std::size_t index);
// Bounds-checked only; the value itself is not validated.
Result<void, Message> model_set_stream(ModelParameters& model, std::size_t index, const StreamParameters& value);
Result<void, Message> model_set_duration(ModelParameters& model, std::size_t index,
                                         const DurationParameters& value);
// Validates the new streams and durations together and replaces model only on success.
Result<void, ModelError> model_replace(ModelParameters& model, const std::vector<StreamParameters>& streams,
                                       const std::vector<DurationParameters>& durations);
Result<void, ModelError> model_validate(const ModelParameters& model);
Result<std::vector<std::size_t>, IoError> model_dimensions(const ModelParameters& model);

// Model encoding and decoding
Result<ModelParameters, IoError> model_read(const Bytes& bytes);
// max_array_entries takes the place of the default budget that model_read uses.
Result<ModelParameters, IoError> model_read_with_limits(const Bytes& bytes, std::size_t max_array_entries);
// Returns the model together with its position in a DecodedModel.
Result<hsmm::serial::DecodedModel, IoError> model_read_prefix(const Bytes& bytes);
Result<hsmm::serial::DecodedModel, IoError> model_read_prefix_with_limits(const Bytes& bytes,
                                                                          std::size_t max_array_entries);
// A path holding a NUL byte is refused before any file is opened.
Result<ModelParameters, std::variant<FileSystemError, IoError>> model_read_file(const std::string& path);
// Encodes with code 0.
Result<Bytes, IoError> model_write(const ModelParameters& model);
Result<Bytes, IoError> model_write_with_encoding(const ModelParameters& model, std::uint32_t code);
// A regular or absent file is replaced in one rename through a sibling temporary; other existing
// objects are written in place.
Result<void, std::variant<FileSystemError, IoError>> model_write_file(const ModelParameters& model,
                                                                      const std::string& path,
                                                                      std::uint32_t encoding);

// DecodedModel
std::size_t decoded_position(const hsmm::serial::DecodedModel& decoded);
// Copies; the DecodedModel keeps its model.
ModelParameters decoded_parameters(const hsmm::serial::DecodedModel& decoded);
// Moves the model out and empties decoded; a second call fails with Consumed.
Result<ModelParameters, Consumed> decoded_into_parameters(std::optional<hsmm::serial::DecodedModel>& decoded);

}  // namespace talvo::python::api
