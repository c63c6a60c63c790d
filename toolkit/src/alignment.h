// Alignment: where each state of a given state sequence ends in an
// utterance's features, for a trained model. The given states fix the order
// of the states and their duration and emission states; their times (end
// boundaries in frames) are only a first guess that limits which states are
// scored at which frames. The search is the HSMM library's explicit-duration
// Viterbi search, or with `geometric` its geometric one; with `isolated` each
// isolated phone group of an utterance is aligned on its own.
//
// The result is a new state list: copies of the given states with new end
// times, in whole frames. With explicit durations the states the best path
// jumps over are left out and no state keeps its jumps; with geometric
// durations every state appears once, in order, and keeps its jumps unless
// the alignment is isolated.
//
// The model is prepared once per call (emission normalisers and cached
// duration scores) and serves every file of a document. Inputs are never
// changed; the first error ends the call and nothing partial is returned.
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
#include "hsmm/src/preparation.h"
#include "toolkit/src/dataset.h"
#include "toolkit/src/segmentation.h"

namespace talvo::toolkit::alignment {

struct AlignmentOptions {
  std::uint64_t duration_extra = 30;   // frames searched beyond a segment's length
  float hsmm_temperature = 1.0f;       // explicit search and its duration caches
  float duration_weight = 1.0f;        // weight of the duration scores
  float state_radius = 5.0f;           // states scored on each side of a segment's own state
  float duration_extra_factor = 1.0f;  // factor on the segment length in the duration limit
  float geometric_temperature = 1.0f;  // geometric search
  float pruning_slope = 0.3f;          // geometric band half-width, as a fraction of the state count
  bool geometric = false;              // geometric search instead of the explicit-duration one
  bool isolated = false;               // align each isolated phone group separately
};

// Durations cached per duration state in use.
inline constexpr std::size_t cached_durations = 300;

// One state of a best path: its index in the aligned state list and its
// exclusive end frame.
struct InferredState {
  std::size_t state = 0;
  std::size_t end = 0;

  friend bool operator==(const InferredState&, const InferredState&) = default;
};
using InferredPath = std::vector<InferredState>;

[[nodiscard]] Result<std::vector<labels::State>, IoError> align_states(const hsmm::ModelParameters& model,
                                                                       const hsmm::ObservationData& observation,
                                                                       std::span<const labels::State> states,
                                                                       const AlignmentOptions& options);

// Every file of `document`, its features read from disk by file name.
[[nodiscard]] Result<labels::SegmentationDocument, IoError> align_document(const hsmm::ModelParameters& model,
                                                                           const labels::SegmentationDocument& document,
                                                                           const AlignmentOptions& options);

// Every file of `document`, its features taken from `features` by file name,
// at most `maximum_frames` frames per file.
[[nodiscard]] Result<labels::SegmentationDocument, IoError> align_document_resolved(
    const hsmm::ModelParameters& model, const labels::SegmentationDocument& document, const AlignmentOptions& options,
    const dataset::FeatureMap& features, std::uint64_t maximum_frames);

// Every file of `document`, its features read from `source`.
[[nodiscard]] Result<labels::SegmentationDocument, IoError> align_document_from(
    const hsmm::ModelParameters& model, const labels::SegmentationDocument& document, const AlignmentOptions& options,
    const dataset::FeatureSource& source);

// The scratch of both searches, for a caller aligning utterance after
// utterance: each search's buffers grow to the largest utterance and serve
// the next.
struct Workspace {
  hsmm::HsmmWorkspace explicit_durations;
  hsmm::GeometricWorkspace geometric;
};

// One observation with a model prepared for these states. The searches run
// in `workspace`, which a caller aligning many utterances passes to each in
// turn.
[[nodiscard]] Result<std::vector<labels::State>, IoError> align_prepared(const hsmm::ModelParameters& model,
                                                                         const hsmm::PreparedModelParameters& prepared,
                                                                         const hsmm::ObservationData& observation,
                                                                         std::span<const labels::State> states,
                                                                         const AlignmentOptions& options,
                                                                         Workspace& workspace);

// One search over the whole observation and state list: the best path.
[[nodiscard]] Result<InferredPath, IoError> infer(const hsmm::ModelParameters& model,
                                                  const hsmm::PreparedModelParameters& prepared,
                                                  const hsmm::ObservationData& observation,
                                                  std::span<const labels::State> states,
                                                  const AlignmentOptions& options, Workspace& workspace);

}  // namespace talvo::toolkit::alignment
