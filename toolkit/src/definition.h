// Model definitions: the shape of a model before it has parameters. How many
// duration states; per feature stream how many emission states, of which
// dimension, with how many mixture components and which stream weight; and
// limits in frames on some duration states.
//
// A definition is a JSON text (json.h conventions). Each record may be given
// as an object or as an array of its values in field order; only objects are
// written. Members a record does not name are read and dropped.
//
// `build` checks a definition and makes the zero-valued model of its shape:
// mixture weights 1/components, every other Gaussian value zero, duration
// states with mean and variance zero, a free mean, and the limits as
// minimum and maximum (-1 where absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "toolkit/src/json.h"

namespace talvo::toolkit::definition {

struct StreamDefinition {
  std::uint64_t nstate = 0;  // emission states
  std::uint64_t ndim = 0;    // feature dimension
  std::uint64_t nmix = 1;    // mixture components per emission state
  float weight = 1.0f;       // stream weight

  friend bool operator==(const StreamDefinition&, const StreamDefinition&) = default;
};

struct DurationConstraint {
  std::uint64_t index = 0;           // duration state
  std::optional<std::int32_t> floor;  // shortest duration, frames
  std::optional<std::int32_t> ceil;   // longest duration, frames

  friend bool operator==(const DurationConstraint&, const DurationConstraint&) = default;
};

struct ModelDefinition {
  std::uint64_t ndurstate = 0;
  std::vector<StreamDefinition> streamdef;
  std::vector<DurationConstraint> dur_attr;

  std::string serialize() const;
  static Result<ModelDefinition, json::Error> deserialize(std::string_view text);

  Result<hsmm::ModelParameters, ModelError> build() const;

  friend bool operator==(const ModelDefinition&, const ModelDefinition&) = default;
};

}  // namespace talvo::toolkit::definition
