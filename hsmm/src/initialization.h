// Initialization counts: statistics from hard segmentations, with no
// posteriors. Every frame of a segment counts fully for the segment's emission
// state in every stream, and every segment counts once, with its length in
// frames, for its duration state. Only single-component emission mixtures
// can be counted this way. The caller's statistics change only on success.
#pragma once

#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/model.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

// Per stream, one single-component record holding the sums of every frame
// the hard counts take, whichever emission state counts it, added in frame
// order: exactly the sums that global tying gathers into a stream's one
// state. Initialization gives them to the states no frame reached.
using PooledStatistics = std::vector<GaussianSufficientStatistics>;

// Adds the hard counts of one utterance into `statistics` and, when `pooled`
// is given, every counted frame into its stream's pooled record as well (an
// empty `pooled` first takes the shape of the observation's streams). Frames
// after the last boundary are not counted. Neither changes unless both can.
[[nodiscard]] Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics,
                                                              const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              PooledStatistics* pooled = nullptr);

}  // namespace talvo::hsmm
