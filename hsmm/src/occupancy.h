// Geometric occupancies: the two posteriors the geometric expectation step
// needs per (frame, segment) cell, from the geometric forward and backward
// tables of one utterance:
// - the state occupancy: the probability that frame t is in segment j;
// - the entering posterior: the probability that frame t - 1 is in segment
//   j - 1 and frame t in segment j (1 for segment 0).
//
// Work is confined to the sloped band of the geometric search on frames 1 to
// T - 2: the first and the last frame of the utterance are never visited, so
// they add nothing to the statistics. Values are stored for that band only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm {

// The entering posteriors of one utterance; every cell of the band is
// present.
struct TransitionOccupancies {
  StateScoreTable enter;

  std::size_t frames() const { return enter.frames(); }
  std::size_t states() const { return enter.states(); }
  // The value of cell (t, j), none outside the band.
  std::optional<float> get(std::size_t t, std::size_t j) const {
    if (enter.empty() || !enter.band().contains(t, j)) return std::nullopt;
    return enter.at(t, j);
  }
};

// The sloped band of frames x segments restricted to frames 1 to T - 2
// (empty when T <= 2): for frame t the segments [max(m - w, 0), min(m + w, N))
// with m = floor(t N / T) and w the band width of the geometric search.
[[nodiscard]] Result<std::shared_ptr<const Band>, ModelError> geometric_occupancy_band(
    std::size_t frames, std::size_t segments, float slope, ModelError on_allocation_failure);

// The state occupancies exp(forward + backward - total) over the band, 0
// elsewhere. Called on the forward table.
[[nodiscard]] Result<StateScoreTable, ModelError> geometric_occupancies(const StateScoreTable& forward,
                                                                        const StateScoreTable& backward, float total,
                                                                        float slope);

[[nodiscard]] Result<TransitionOccupancies, ModelError> geometric_transition_occupancies(
    const ModelParameters& model, const SegmentationData& segmentation, const StateScoreTable& emission,
    const StateScoreTable& forward, const StateScoreTable& backward, float total, float temperature, float slope);

}  // namespace talvo::hsmm
