// Expectation steps: one utterance scored against the model, its forward and
// backward passes run, its posteriors derived and added into sufficient
// statistics. Each returns the utterance's log-likelihood.
//
// - `estimate_hsmm`: explicit (Gaussian) durations over the segment band of
//   the state radius. The likelihood counts, through the backward pass, paths
//   that end the utterance in any segment of the band.
// - `estimate_geometric`: geometric durations over the sloped band.
//
// An utterance for which no path survives the band has no posteriors to give:
// its likelihood sits at the log-domain zero, and normalising by it would turn
// impossible cells into certain ones. Both steps refuse it with an error
// instead of adding anything.
//
// The statistics change only when the whole step succeeds.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/model.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

[[nodiscard]] Result<float, ModelError> estimate_hsmm(ModelSufficientStatistics& statistics,
                                                      const ModelParameters& model,
                                                      const ObservationData& observation,
                                                      const SegmentationData& segmentation,
                                                      const HsmmOptions& options);

[[nodiscard]] Result<float, ModelError> estimate_geometric(ModelSufficientStatistics& statistics,
                                                           const ModelParameters& model,
                                                           const ObservationData& observation,
                                                           const SegmentationData& segmentation, float temperature,
                                                           float slope);

}  // namespace talvo::hsmm
