// Collection: adding one utterance's posteriors into sufficient statistics.
//
// Per visited (frame t, segment j) cell, with e_s the segment's emission state
// in stream s and r_s its record:
// - every stream: r_s.total += occupancy(t, j), and with the cell's component
//   values g_c and the frame's features x: occupancy[c] += g_c,
//   first_order[c][k] += g_c x_k, second_order[c][k] += x_k (g_c x_k);
// - explicit durations, on the segment's duration state: for each duration
//   posterior p of d frames, p d, d (p d) and p;
// - geometric durations: the entering posterior and the state occupancy.
//
// Explicit durations visit the segment band in its order (segments, then
// frames, then states), so a boundary frame shared by two segments' ranges is
// added once for each. Geometric durations visit the sloped band on frames 1
// to T - 2.
//
// A collection is all or nothing, and costs the utterance, not the model: it
// adds only into the records of the states its segmentation uses, saves them
// before it adds anything and puts them back on any failure. Afterwards it
// checks only those records, as checking the whole record would meet them
// (emission records stream by stream, then duration records): the others are
// unchanged and were valid, and the shapes of the touched ones cannot have
// changed, so the first failure is the one the whole check would report.
#pragma once

#include <span>

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data.h"
#include "hsmm/src/duration_occupancy.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/mixture_occupancy.h"
#include "hsmm/src/model.h"
#include "hsmm/src/occupancy.h"
#include "hsmm/src/statistics.h"

namespace talvo::hsmm {

// The checks shared by both collections, against the state-occupancy shape
// (`frames` x `states`) and one mixture-occupancy table per stream.
[[nodiscard]] Result<void, ModelError> validate_expectation(const ModelSufficientStatistics& statistics,
                                                            const ModelParameters& model,
                                                            const ObservationData& observation,
                                                            const SegmentationData& segmentation, std::size_t frames,
                                                            std::size_t states,
                                                            std::span<const MixtureOccupancies> mixtures);

[[nodiscard]] Result<void, ModelError> collect_hsmm(ModelSufficientStatistics& statistics,
                                                    const ModelParameters& model, const ObservationData& observation,
                                                    const SegmentationData& segmentation,
                                                    const DurationOccupancies& durations,
                                                    const StateScoreTable& occupancies,
                                                    std::span<const MixtureOccupancies> mixtures, float state_radius);

[[nodiscard]] Result<void, ModelError> collect_geometric(ModelSufficientStatistics& statistics,
                                                         const ModelParameters& model,
                                                         const ObservationData& observation,
                                                         const SegmentationData& segmentation,
                                                         const TransitionOccupancies& transitions,
                                                         const StateScoreTable& occupancies,
                                                         std::span<const MixtureOccupancies> mixtures, float slope);

// The same into statistics known to be valid for the model: every check
// above but the one of the whole statistics, which they pass, so that the
// results and errors are the same.
[[nodiscard]] Result<void, ModelError> collect_hsmm(StatisticsTarget statistics, const ModelParameters& model,
                                                    const ObservationData& observation,
                                                    const SegmentationData& segmentation,
                                                    const DurationOccupancies& durations,
                                                    const StateScoreTable& occupancies,
                                                    std::span<const MixtureOccupancies> mixtures, float state_radius);

[[nodiscard]] Result<void, ModelError> collect_geometric(StatisticsTarget statistics, const ModelParameters& model,
                                                         const ObservationData& observation,
                                                         const SegmentationData& segmentation,
                                                         const TransitionOccupancies& transitions,
                                                         const StateScoreTable& occupancies,
                                                         std::span<const MixtureOccupancies> mixtures, float slope);

}  // namespace talvo::hsmm
