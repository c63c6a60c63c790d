// The segment transition graph of an explicit-duration pass, seen from the
// arriving side, and how a jump's weight enters a log score.
//
// A segmentation stores each segment's outgoing jumps (forward offset and
// weight), ending with the single step to the next segment. The forward and
// Viterbi passes need, per segment, the jumps that arrive: `build_transitions`
// inverts the lists and validates every weight on the way.
#pragma once

#include <cmath>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"

namespace talvo::hsmm {

struct TransitionGraphParameters {
  // Per segment j, the jumps into it: the source is j + delta, the weight the
  // source's outgoing weight. Skips come first, by ascending source and, for
  // one source, in its outgoing order; every list ends with the predecessor
  // entry (delta -1), whose weight is that of segment j - 1's step (1.0 for
  // segment 0, which has no real predecessor).
  std::vector<std::vector<JumpParameters>> incoming;
  // The segmentation it was built from; it must not outlive it.
  const SegmentationData* segmentation = nullptr;
};

// Checks the segmentation and every jump weight (finite and nonnegative, also
// for jumps that lead nowhere) and inverts the jump lists.
Result<TransitionGraphParameters, ModelError> build_transitions(const SegmentationData& segmentation);

// The score of taking a jump of weight w from a path scoring v:
// ln(w) x temperature + v, formed in 64 bits and rounded once to 32 bits.
// Callers skip jumps of weight 0 instead of scoring ln 0; a pass that scores
// one jump many times takes ln(w) once and uses jump_score_of_log.
inline float jump_score_of_log(double log_weight, float temperature, float v) {
  return static_cast<float>(log_weight * static_cast<double>(temperature) + static_cast<double>(v));
}
inline float jump_score(float weight, float temperature, float v) {
  return jump_score_of_log(std::log(static_cast<double>(weight)), temperature, v);
}

}  // namespace talvo::hsmm
