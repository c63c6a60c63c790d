// Initialization counts: statistics from hard segmentations, with no
// posteriors. Every frame of a segment counts fully for the segment's emission
// state in every stream, and every segment counts once, with its length in
// frames, for its duration state. Only single-component emission mixtures
// can be counted this way. The caller's statistics change only on success.
//
// Checking a whole record against its model walks every state of the model.
// A caller adding many utterances into one record checks it once, with an
// `InitializationCounter`; each utterance then costs what its own segments
// touch, which matters for a model with a state per occurrence in a corpus.
#pragma once

#include <cstddef>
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
// The statistics are checked against the model first, as a whole.
[[nodiscard]] Result<void, ModelError> collect_initialization(ModelSufficientStatistics& statistics,
                                                              const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              PooledStatistics* pooled = nullptr);

// Adds utterances into one statistics record that was checked against its
// model once. It refers to both, which must outlive it; while it is in use
// the statistics may change only through it, so that they stay as checked.
class InitializationCounter {
 public:
  // Checks `statistics` against `model` as a whole (`validate_for`).
  [[nodiscard]] static Result<InitializationCounter, ModelError> prepare(ModelSufficientStatistics& statistics,
                                                                         const ModelParameters& model);

  // What `collect_initialization` does after its whole-record check, with
  // the same errors in the same order. The counts go into the statistics in
  // place; the records the utterance touches are saved first and put back
  // on failure, and only they are checked afterwards, since every other
  // record was valid and is unchanged.
  [[nodiscard]] Result<void, ModelError> add(const ObservationData& observation, const SegmentationData& segmentation,
                                             PooledStatistics* pooled = nullptr);

 private:
  InitializationCounter(ModelSufficientStatistics& statistics, const ModelParameters& model)
      : statistics_(&statistics), model_(&model) {}

  ModelSufficientStatistics* statistics_;
  const ModelParameters* model_;
  // The pooled records as they were before the utterance, kept from one
  // utterance to the next so that saving reuses their storage.
  PooledStatistics saved_pooled_;
};

}  // namespace talvo::hsmm
