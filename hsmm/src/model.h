// The hidden semi-Markov model as the HSMM library holds it: feature streams
// of emission states (one diagonal Gaussian mixture each) with a stream
// weight, and Gaussian duration states over segment lengths in frames.
//
// All model numbers are 32-bit floats. Counts are machine-word sizes that must
// also fit a signed 32-bit integer wherever a check says so, because the
// stored model format carries them as such. Every value here is a plain owned
// record: copying a model copies every list.
//
// Two slot builders assemble a model piece by piece: the caller fills each
// slot (directly, by index; filling twice keeps the second value) and `build`
// refuses a builder with an empty slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"

namespace talvo::hsmm {

// Largest count or dimension the stored format can carry (signed 32-bit).
inline constexpr std::size_t LEGACY_COUNT_LIMIT = 2147483647;

// One emission state: a mixture of K diagonal Gaussians over D dimensions.
// K is the length of `weights`; the element arrays are component-major
// (dimension j of component k is entry k * D + j).
struct GaussianMixtureParameters {
  std::vector<float> weights;          // [K]
  std::vector<float> means;            // [K * D]
  std::vector<float> variances;        // [K * D], diagonal variances
  std::vector<float> variance_floors;  // [K * D], per-element lower bound of the update; 0 means none
  std::size_t dimensions = 0;          // D

  // K weights of 1/K and K * D zeros in each element array.
  static Result<GaussianMixtureParameters, ModelError> create(std::size_t components, std::size_t dimensions);

  // Checks the shape only (counts positive, within the stored format, element
  // arrays of K * D entries); the values are not examined.
  Result<void, ModelError> validate() const;

  std::size_t components() const { return weights.size(); }

  friend bool operator==(const GaussianMixtureParameters&, const GaussianMixtureParameters&) = default;
};

struct StreamParameters {
  std::vector<GaussianMixtureParameters> emissions;
  float weight = 1.0f;  // the stream's log density is multiplied by it when streams are summed

  friend bool operator==(const StreamParameters&, const StreamParameters&) = default;
};

// One Gaussian duration state over the segment length in frames.
struct DurationParameters {
  float mean = 0.0f;      // frames
  float variance = 0.0f;  // frames squared
  std::int32_t minimum = -1;     // > 0: shortest allowed duration; <= 0: none
  std::int32_t maximum = -1;     // >= 1: longest duration considered; <= 0: none
  std::int32_t fixed_mean = -1;  // < 0: mean re-estimated; >= 0: mean pinned to this value by the update
  float variance_floor = 0.0f;   // the state's own floor, applied besides the global one

  friend bool operator==(const DurationParameters&, const DurationParameters&) = default;
};

struct ModelParameters {
  std::vector<StreamParameters> streams;      // in the order their columns stand in a feature frame
  std::vector<DurationParameters> durations;  // a segment names one by index

  // The mixture check over every mixture, streams in order, mixtures in order;
  // the first failure is returned. Stream weights and durations are not examined.
  Result<void, ModelError> validate() const;

  friend bool operator==(const ModelParameters&, const ModelParameters&) = default;
};

class StreamParametersBuilder {
 public:
  std::vector<std::optional<GaussianMixtureParameters>> emissions;
  float weight = 1.0f;

  static Result<StreamParametersBuilder, ModelError> create(std::size_t emissions);

  // Consumes the builder: the slots' mixtures in slot order and the weight.
  Result<StreamParameters, ModelError> build() &&;
};

class ModelParametersBuilder {
 public:
  std::vector<std::optional<StreamParameters>> streams;
  std::vector<std::optional<DurationParameters>> durations;

  static Result<ModelParametersBuilder, ModelError> create(std::size_t streams, std::size_t durations);

  // Consumes the builder: the stream and duration slots' values in slot order.
  Result<ModelParameters, ModelError> build() &&;
};

}  // namespace talvo::hsmm
