// Initialization counts: statistics from hard segmentations, with no
// posteriors. Every frame of a segment counts fully for the segment's emission
// state in every stream, and every segment counts once, with its length in
// frames, for its duration state. Only single-component emission mixtures
// can be counted this way. The caller's statistics change only on success.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

// Adds the hard counts of one utterance into `statistics`. Frames after the
// last boundary are not counted.
[[nodiscard]] Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics,
                                                              const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation);

}  // namespace talvo::hsmm
