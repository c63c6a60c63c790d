/*
 * Validates a segmentation and every jump weight, then inverts each segment's outgoing jumps into
 * per-segment lists of arriving jumps for the forward and Viterbi passes.
 */
#include "hsmm/src/transitions.h"

#include <cstdint>
#include <new>
#include <stdexcept>

namespace talvo::hsmm {

Result<TransitionGraphParameters, ModelError> build_transitions(const SegmentationData& segmentation) {
  if (auto checked = segmentation.validate(); !checked) return fail(checked.error());
  const std::size_t segments = segmentation.boundaries.size();
  // The largest 32-bit signed integer; larger segment counts are refused.
  if (segments > 2147483647) return fail(ModelError{"state count exceeds the legacy format"});
  TransitionGraphParameters graph;
  graph.segmentation = &segmentation;
  try {
    // Each list starts with only the predecessor entry of weight 1.0. A step from the previous
    // segment overwrites that weight, so segment 0 keeps 1.0.
    graph.incoming.assign(segments, std::vector<JumpParameters>{JumpParameters{-1, 1.0f}});
    for (std::size_t k = 0; k < segments; ++k) {
      for (const JumpParameters& jump : segmentation.outgoing[k]) {
        // Weights are checked before the range test, so jumps that lead outside the segmentation
        // are validated too.
        if (!std::isfinite(jump.probability) || jump.probability < 0.0f) {
          return fail(ModelError{"transition weights must be finite and nonnegative"});
        }
        const std::int64_t target = static_cast<std::int64_t>(k) + jump.delta;
        if (target < 0 || static_cast<std::uint64_t>(target) >= segments) continue;
        auto& into = graph.incoming[static_cast<std::size_t>(target)];
        if (jump.delta == 1) {
          into.back().probability = jump.probability;
        } else {
          // Skips go in before the trailing predecessor entry. Since k ascends, they end up
          // ordered by source. For example, segment 2 jumping by 3 adds delta -3 into segment 5.
          into.insert(into.end() - 1, JumpParameters{-jump.delta, jump.probability});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Allocation exceptions from the list operations become a returned error.
    return fail(ModelError{"jump allocation failed"});
  } catch (const std::length_error&) {
    return fail(ModelError{"jump allocation failed"});
  }
  return graph;
}

}  // namespace talvo::hsmm
