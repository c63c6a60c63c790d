// Mixture occupancies: the state occupancy of every band cell of one
// utterance split over the Gaussian components of the cell's emission mixture,
// one stream at a time. They feed the emission sums of the expectation steps.
//
// At temperature 1 a cell's component values are the state occupancy times
// the component posteriors w_k N_k(x) / sum_i w_i N_i(x), up to the fast
// exponential and logarithm; at other temperatures the numerator is tempered
// in the exponent like the mixture log-probability, so the values need not
// sum to the occupancy.
//
// The explicit-duration step visits the segment band with the state radius;
// the geometric step the sloped band on frames 1 to T - 2 (occupancy.h).
// Values are stored for those cells only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"
#include "hsmm/src/preparation.h"

namespace talvo::hsmm {

// One stream's component occupancies of one utterance: per band cell the C
// values of the mixture of that cell's segment in this stream.
class MixtureOccupancies {
 public:
  std::size_t frames() const { return offsets_.frames(); }
  std::size_t states() const { return offsets_.states(); }
  const Band& band() const { return offsets_.band(); }

  // The component values of cell (t, j); none for an empty cell or a cell
  // outside the table.
  std::optional<std::span<const float>> get(std::size_t t, std::size_t j) const {
    if (offsets_.empty() || !offsets_.band().contains(t, j)) return std::nullopt;
    const std::size_t offset = offsets_.at(t, j);
    if (offset == kEmpty) return std::nullopt;
    return std::span<const float>(values_.data() + offset, counts_[j]);
  }

 private:
  // The occupancies of stream `stream` once every check has passed, with
  // `prepared` holding the stream's mixtures made ready for scoring.
  static Result<MixtureOccupancies, ModelError> fill(const ModelParameters& model, const ObservationData& observation,
                                                     const SegmentationData& segmentation,
                                                     const StateScoreTable& occupancies, std::size_t stream,
                                                     std::span<const PreparedGaussianParameters> prepared,
                                                     float temperature, float radius_or_slope, bool geometric);
  friend Result<MixtureOccupancies, ModelError> mixture_occupancies(const ModelParameters&, const ObservationData&,
                                                                    const SegmentationData&, const StateScoreTable&,
                                                                    std::size_t, float, float, bool);
  friend Result<MixtureOccupancies, ModelError> mixture_occupancies(const ModelParameters&,
                                                                    const PreparedModelParameters&,
                                                                    const ObservationData&, const SegmentationData&,
                                                                    const StateScoreTable&, std::size_t, float, float,
                                                                    bool);

  // Per cell the position of its first value in `values_`; `kEmpty` for a
  // cell that holds none.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  BandedTable<std::size_t> offsets_;
  std::vector<std::size_t> counts_;  // per segment: its mixture's component count
  std::vector<float> values_;
};

// Boundaries in order (each at least the previous one, the first at least 0)
// and at most `frames`, else `unordered`; the last (0 without segments) equal
// to `frames`, else `final_mismatch`.
[[nodiscard]] Result<void, ModelError> check_boundaries(std::span<const std::int32_t> boundaries, std::size_t frames,
                                                        ModelError unordered, ModelError final_mismatch);

// The component occupancies of stream `stream`. `radius_or_slope` is the state
// radius (explicit durations, `geometric` off) or the pruning slope
// (`geometric` on), which also selects the exponential: the table exponential
// of any argument, or the one of non-positive arguments.
[[nodiscard]] Result<MixtureOccupancies, ModelError> mixture_occupancies(const ModelParameters& model,
                                                                         const ObservationData& observation,
                                                                         const SegmentationData& segmentation,
                                                                         const StateScoreTable& occupancies,
                                                                         std::size_t stream, float temperature,
                                                                         float radius_or_slope, bool geometric);

// The same with a model prepared once for many utterances: the same checks in
// the same order, results and errors. When `prepared` was made from `model`,
// the stream's normalisers and mixture dimensions are read from it, so that a
// call costs the utterance, not the stream's mixtures.
[[nodiscard]] Result<MixtureOccupancies, ModelError> mixture_occupancies(
    const ModelParameters& model, const PreparedModelParameters& prepared, const ObservationData& observation,
    const SegmentationData& segmentation, const StateScoreTable& occupancies, std::size_t stream, float temperature,
    float radius_or_slope, bool geometric);

}  // namespace talvo::hsmm
