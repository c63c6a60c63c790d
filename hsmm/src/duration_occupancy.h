// Explicit-duration occupancies: the first two posteriors of the
// explicit-duration expectation step, from the forward and backward tables of
// one utterance.
//
// - Duration posteriors: for each (frame t, segment j) cell of the segment
//   band, the probability that segment j is entered at frame t and lasts d
//   frames, for d = 1, 2, ... (trailing values below 1e-5 are dropped).
// - State occupancies: for each band cell, the probability that frame t
//   belongs to segment j, every frame row normalised to a sum just below 1.
//
// Both are stored over the segment band only (see emission.h), so memory grows
// with frames x band, not frames x segments. The last segment of an utterance
// never receives a duration posterior, so its state occupancy is 0 at every
// frame: the backward pass does not score its duration, and training leaves
// the duration state of the final segment to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/hsmm.h"
#include "hsmm/src/model.h"

namespace talvo::hsmm {

// The duration posteriors of one utterance. Each band cell holds a run of
// probabilities in one shared pool; entry i of a run is the posterior of
// lasting `first_duration` + i frames.
class DurationOccupancies {
 public:
  static constexpr std::size_t first_duration = 1;

  std::size_t frames() const { return cells_.frames(); }
  std::size_t states() const { return cells_.states(); }

  // The probabilities of cell (t, j); empty for an empty cell or a cell
  // outside the table.
  std::span<const float> get(std::size_t t, std::size_t j) const;

 private:
  friend Result<DurationOccupancies, ModelError> duration_occupancies(const ModelParameters&,
                                                                      const SegmentationData&,
                                                                      const StateScoreTable&,
                                                                      const HsmmScoreTables&,
                                                                      const HsmmScoreTables&, float,
                                                                      const HsmmOptions&);

  struct Run {
    std::size_t offset = 0;
    std::size_t count = 0;  // 0: empty cell
  };
  BandedTable<Run> cells_;
  std::vector<float> pool_;
};

// The duration posteriors of every band cell but those of the last segment.
// `total` is the utterance log-likelihood of the forward and backward tables.
[[nodiscard]] Result<DurationOccupancies, ModelError> duration_occupancies(
    const ModelParameters& model, const SegmentationData& segmentation, const StateScoreTable& emission,
    const HsmmScoreTables& forward, const HsmmScoreTables& backward, float total, const HsmmOptions& options);

// The state occupancies from the duration posteriors, over the segment band
// (0 elsewhere).
[[nodiscard]] Result<StateScoreTable, ModelError> hsmm_state_occupancies(const ModelParameters& model,
                                                                         const SegmentationData& segmentation,
                                                                         const StateScoreTable& emission,
                                                                         const DurationOccupancies& durations,
                                                                         const HsmmOptions& options);

}  // namespace talvo::hsmm
