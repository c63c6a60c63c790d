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
  std::span<const float> get(std::size_t t, std::size_t j) const {
    if (cells_.empty() || !cells_.band().contains(t, j)) return {};
    const Run run = cells_.row(t)[j - cells_.band().row(t).begin];
    return {pool_.data() + run.offset, run.count};
  }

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

namespace detail {

// The duration posteriors of kLanes cells of one segment entered at
// consecutive frames, before trimming. Lane k is entered at frame t0 + k;
// `emissions` and `after` hold the segment's emission and backward exit
// scores from frame t0 on (0 past the last frame), at least kLanes +
// length - 2 of each; `entries` the lanes' entry scores. Writes, for d = 1 ..
// length - 1,
//   out[(d - 1) x kLanes + k] = fast_exp(min(table[d] + (after[k + d - 1] + S_k(d)) + entries[k] - total, 0))
// with S_k(d) = emissions[k] + ... + emissions[k + d - 1] summed in that
// order, and a NaN exponent counting as 0; and kept[k], the number of values
// left once trailing values below 1e-5 are dropped (at least 1).
struct PosteriorKernels {
  static constexpr std::size_t kLanes = 8;
  using Posteriors = void (*)(const float* table, std::size_t length, const float* emissions, const float* after,
                              const float* entries, float total, float* out, std::int32_t* kept);
  // entries[k] = log_add(entries[k], (float)(scaled_log_weight + (double)from[k])) for kLanes lanes:
  // one incoming jump added to the entry scores.
  using Entries = void (*)(double scaled_log_weight, const float* from, float* entries);
  Posteriors posteriors = nullptr;
  Entries entries = nullptr;
};
PosteriorKernels baseline_posterior_kernels();
PosteriorKernels avx2_posterior_kernels();  // only where __builtin_cpu_supports("avx2")

// The occupancy sums of kLanes frames of one segment from its posteriors laid
// out by duration: row i (at matrix + i x width) holds entry i of the runs of
// the cells entered at consecutive frames, 0 where a run is shorter or absent.
// Lane k (frame start + k of the matrix) gets
//   out[k] = sum over u = 0 .. entries - 1 of sum over i = u .. longest - 1 of matrix[i x width + start + k - u]
// added in that order (u ascending, then i ascending), from +0.
struct OccupancyKernels {
  static constexpr std::size_t kLanes = 16;
  using Sums = void (*)(const float* matrix, std::size_t width, std::size_t entries, std::size_t longest,
                        std::size_t start, float* out);
  Sums sums = nullptr;
};
OccupancyKernels baseline_occupancy_kernels();
OccupancyKernels avx2_occupancy_kernels();  // only where __builtin_cpu_supports("avx2")
PosteriorKernels avx2_posterior_kernels();  // only where __builtin_cpu_supports("avx2")

}  // namespace detail

}  // namespace talvo::hsmm
