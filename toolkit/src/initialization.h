// Model initialization: a model's first Gaussian and duration parameters from
// hard segmentations, before any training. Every frame counts fully for the
// emission state its segment names and every segment counts once, with its
// length in frames, for its duration state; the library's update turns the
// counts into parameters. Afterwards each Gaussian's variance floors become a
// fixed ratio of its variances. Emission states that received no frame take
// the mean and variance of all their stream's frames, and duration states
// that received nothing fall back to the corpus's average segment length.
//
// The given model is only a template (shapes, constraints and whatever is not
// re-estimated); the result is a new model. Neither the template nor the
// dataset changes.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/model.h"
#include "hsmm/src/data_operations.h"

namespace talvo::toolkit::initialization {

struct InitializationOptions {
  float variance_floor_ratio = 0.1f;  // variance floors become variances times this
  bool flat_start = false;            // ignore the given boundaries and cut each sample into equal segments
  bool globally_tied = false;         // one emission state per stream, copied to all of that stream's states
};

[[nodiscard]] Result<hsmm::ModelParameters, ModelError> initialize(const hsmm::ModelParameters& model,
                                                                   const hsmm::AlignedDataset& dataset,
                                                                   const InitializationOptions& options);

}  // namespace talvo::toolkit::initialization
