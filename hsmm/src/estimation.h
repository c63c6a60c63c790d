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
//
// Training runs the steps of many utterances against one model. It prepares
// the model once (`PreparedExpectation`) and hands the preparation to every
// step, with statistics that are valid for the model by construction, so that
// a step costs its utterance, not the model: it neither checks nor copies the
// whole statistics and adds only into the records its segmentation uses.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/expectation.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/model.h"
#include "hsmm/src/preparation.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

// A model made ready for the expectation steps of many utterances: its
// emissions prepared once. A model whose emissions cannot be prepared keeps
// the error, and every step reports it where a step on its own would (first,
// as the statistics are taken to be valid). It refers to the model and is
// only read once made, so worker threads share one.
class PreparedExpectation {
 public:
  explicit PreparedExpectation(const ModelParameters& model) : model_(&model), scoring_(prepare_scoring(model)) {}

  const ModelParameters& model() const { return *model_; }
  const Result<PreparedModelParameters, ModelError>& scoring() const { return scoring_; }

 private:
  const ModelParameters* model_;
  Result<PreparedModelParameters, ModelError> scoring_;
};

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

// The steps with a prepared model, into statistics valid for its model (made
// for it and changed only by these steps): the results and errors of the
// steps above, whose first check such statistics pass.
[[nodiscard]] Result<float, ModelError> estimate_hsmm(StatisticsTarget statistics,
                                                      const PreparedExpectation& prepared,
                                                      const ObservationData& observation,
                                                      const SegmentationData& segmentation,
                                                      const HsmmOptions& options);

[[nodiscard]] Result<float, ModelError> estimate_geometric(StatisticsTarget statistics,
                                                           const PreparedExpectation& prepared,
                                                           const ObservationData& observation,
                                                           const SegmentationData& segmentation, float temperature,
                                                           float slope);

}  // namespace talvo::hsmm
