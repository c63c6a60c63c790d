// Emission scoring: one utterance's features turned into log scores, one per
// (frame, segment) cell, and the pruning bands that say which cells are
// scored.
//
// The score of frame t for segment k sums, over the streams, the tempered
// mixture log-probability of the frame's stream vector under the emission
// state that segment k uses in that stream, times the stream weight. Scores
// are natural logarithms in 32-bit floats; unscored cells read -1e15.
//
// Bands:
// - radius range of segment k: the segments within the state radius R of k;
// - segment band: segment k's frames, from its start boundary to its end
//   boundary inclusive (capped at the last frame), each with the radius range
//   of k. An inner boundary frame is therefore in the band of both
//   neighbouring segments;
// - slope range of frame t: the segments within w = slope x N of
//   floor(t N / T), a straight line from the first segment to the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/model.h"
#include "hsmm/src/preparation.h"

namespace talvo::hsmm {

enum class EmissionSampling : int {
  All = 0,          // every cell
  StateRadius = 1,  // the segment band
  LinearSlope = 2,  // the slope range of every frame
};

// Segments lo to hi inclusive; empty when lo > hi.
struct RadiusRange {
  std::size_t lo = 0;
  std::size_t hi = 0;

  bool empty() const { return lo > hi; }
};

// The radius range of segment k among `segments` (at least 1) segments. The
// bounds are taken in 32-bit floats (k converted first) and truncated, exactly
// as every pass and statistic that walks the band takes them.
RadiusRange radius_range(std::size_t k, std::size_t segments, float radius);

// The segment band of a segmentation: the stored rows (per frame the union of
// the radius ranges of the segments whose frames hold it) and, per segment j,
// the frames [begin, end) at which j is visited. Every (t, j) with t in
// columns[j] is visited and no other cell is. Requires `frames` >= 1, at
// least one boundary, ordered boundaries within [0, frames] and a last
// boundary equal to `frames`.
struct SegmentBand {
  std::shared_ptr<const Band> band;
  std::vector<BandRow> columns;  // per segment: visited frames [begin, end)
};
Result<SegmentBand, ModelError> segment_band(std::span<const std::int32_t> boundaries, std::size_t frames,
                                             float radius, ModelError on_allocation_failure);

// The half-width w of the sloped band: slope x N in 32-bit floats, truncated
// (0 for negative or NaN products, saturating). A positive slope gives at
// least 1, so a slope too small for the segment count still leaves a path.
std::size_t slope_width(float slope, std::size_t segments);

// The slope range of frame t: segments [max(m - w, 0), min(m + w, N)) with
// m = floor(t N / T) computed exactly.
BandRow slope_range(std::size_t t, std::size_t frames, std::size_t segments, std::size_t width);

// The stored rows of the slope band: the slope range of every frame.
Result<std::shared_ptr<const Band>, ModelError> slope_band(std::size_t frames, std::size_t segments,
                                                           std::size_t width, ModelError on_allocation_failure);

// Scores the cells that `sampling` selects; `radius_or_slope` is the state
// radius for StateRadius and the pruning slope for LinearSlope. `prepared`
// must come from prepare_emissions of the same model. The table has the
// observation's frames and one state per segment.
Result<StateScoreTable, ModelError> sample_emission_densities(const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              EmissionSampling sampling,
                                                              const PreparedEmissions& prepared, float temperature,
                                                              float radius_or_slope);

// The same with a model prepared once for many utterances: the same checks
// in the same order, results and errors as with `prepared.emissions`. When
// `prepared` was made from `model`, the model's side of the checks is read
// from it, so that a call costs the utterance, not the model.
Result<StateScoreTable, ModelError> sample_emission_densities(const ModelParameters& model,
                                                              const ObservationData& observation,
                                                              const SegmentationData& segmentation,
                                                              EmissionSampling sampling,
                                                              const PreparedModelParameters& prepared,
                                                              float temperature, float radius_or_slope);

namespace detail {

// The kernels that score cells: consecutive frames of one segment side by
// side in vector lanes, four with the baseline instruction set and eight with
// AVX2, each lane computing exactly what the per-frame formula computes
// (PreparedGaussianView::log_probability per stream, summed in stream order).
// sample_emission_densities takes AVX2 where the processor has it; both are
// exposed so that tests check each against the per-frame formula.
enum class EmissionKernel { Baseline, Avx2 };
Result<StateScoreTable, ModelError> sample_emission_densities_with(EmissionKernel kernel, const ModelParameters& model,
                                                                   const ObservationData& observation,
                                                                   const SegmentationData& segmentation,
                                                                   EmissionSampling sampling,
                                                                   const PreparedEmissions& prepared,
                                                                   float temperature, float radius_or_slope);

}  // namespace detail

// prepare_emissions, then sample_emission_densities: preparation failures
// come before any failure of the observation or segmentation.
Result<StateScoreTable, ModelError> emission_log_probabilities(const ModelParameters& model,
                                                               const ObservationData& observation,
                                                               const SegmentationData& segmentation,
                                                               EmissionSampling sampling, float temperature,
                                                               float radius_or_slope);

}  // namespace talvo::hsmm
