/*
 * Aligns label state sequences to feature frames with a model. `options.geometric` chooses a
 * geometric-duration Viterbi search; otherwise an explicit-duration HSMM search runs. The public
 * entry points prepare duration scores from the durations the states use and call `align_shaped`
 * for each utterance. That validates the observation, may split it into isolated groups, runs
 * `infer_shaped` and rebuilds the states with new end frames. The document path computes the model
 * shape once and passes it as a Result, so its error appears where each reading would report it,
 * and one `Workspace` serves every utterance.
 */
#include "toolkit/src/alignment.h"

#include <algorithm>
#include <utility>

#include "hsmm/src/emission.h"
#include "hsmm/src/geometric.h"
#include "hsmm/src/hsmm.h"

namespace talvo::toolkit::alignment {
namespace {

IoError invalid(const char* message) { return IoError::invalid_data(message); }

// Adds the duration states that `states` use to `selected`, in state order
// with repeats; states without `dur` are left for the segmentation reader
// to refuse.
void select_durations(std::span<const labels::State> states, std::vector<std::size_t>& selected) {
  for (const auto& state : states) {
    if (state.dur) selected.push_back(static_cast<std::size_t>(*state.dur));
  }
}

// The emission normalisers of every mixture and, with explicit durations,
// the cached scores of the selected duration states. The duration weight and
// temperature are checked in both modes.
Result<hsmm::PreparedModelParameters, IoError> prepare(const hsmm::ModelParameters& model,
                                                       const AlignmentOptions& options,
                                                       const std::vector<std::size_t>& selected) {
  const hsmm::DurationPreparationOptions preparation{cached_durations, options.duration_weight,
                                                    options.hsmm_temperature};
  // A function-local static gives the geometric mode an empty selection that outlives the call.
  static const std::vector<std::size_t> none;
  auto prepared = hsmm::prepare_duration_states(model, preparation, options.geometric ? none : selected);
  // Preparation errors become `IoError` through `dataset::invalid_error`.
  if (!prepared) return fail(dataset::invalid_error(prepared.error()));
  return std::move(prepared).value();
}

hsmm::HsmmOptions hsmm_options(const AlignmentOptions& options) {
  // The fields are positional, so their order must match `HsmmOptions` exactly; `duration_extra`
  // is converted to `size_t`.
  return {static_cast<std::size_t>(options.duration_extra), options.hsmm_temperature, options.duration_weight,
          options.state_radius, options.duration_extra_factor};
}

// Copies of the states a path visits, each ending at its new end frame.
Result<std::vector<labels::State>, IoError> rebuild(std::span<const labels::State> states, const InferredPath& path,
                                                    bool keep_jumps) {
  std::vector<labels::State> result;
  result.reserve(path.size());
  for (const auto& step : path) {
    // Each path index is checked against `states` before it is used to read one.
    if (step.state >= states.size()) return fail(invalid("invalid inferred state"));
    labels::State state = states[step.state];
    // The end frame becomes the state's time, as a double.
    state.time = static_cast<double>(step.end);
    // Callers pass `options.geometric` for whole-utterance alignment and `false` for isolated
    // groups. Jumps therefore survive only in geometric whole-utterance alignment.
    if (!keep_jumps) state.jmp.reset();
    result.push_back(std::move(state));
  }
  return result;
}

Result<void, IoError> check_frames_and_states(const hsmm::ObservationData& observation,
                                              std::span<const labels::State> states) {
  // Zero frames or an empty state list are refused before any search.
  if (observation.frames == 0 || states.empty()) return fail(invalid("alignment requires frames and states"));
  return {};
}

// What reading state lists needs of the model, taken once per call rather
// than once per file or group: checking the model walks all of its
// mixtures. A model that fails its checks keeps the error, which each reading
// reports where reading against the model itself would.
using Shape = Result<dataset::ModelShape, IoError>;

Result<InferredPath, IoError> infer_shaped(const hsmm::ModelParameters& model,
                                           const hsmm::PreparedModelParameters& prepared, const Shape& shape,
                                           const hsmm::ObservationData& observation,
                                           std::span<const labels::State> states, const AlignmentOptions& options,
                                           Workspace& workspace) {
  if (auto checked = check_frames_and_states(observation, states); !checked) return fail(std::move(checked.error()));
  // A failed shape is reported only after the frame and state check.
  if (!shape) return fail(shape.error());
  auto segmentation = dataset::read_segmentation(states, *shape);
  if (!segmentation) return fail(std::move(segmentation.error()));
  // The given times are only a guess; one beyond the features would leave
  // the search no frames to end on.
  const auto frames = static_cast<std::int32_t>(observation.frames);
  // For example, with 50 frames the boundaries 12 and 80 become 12 and 50.
  for (auto& boundary : segmentation->boundaries) boundary = std::min(boundary, frames);

  InferredPath path;
  if (options.geometric) {
    // The geometric search samples densities along a linear slope and returns one boundary per
    // segment. Segment i becomes a path step for state i ending at boundary i.
    auto scores = hsmm::sample_emission_densities(model, observation, *segmentation, hsmm::EmissionSampling::LinearSlope,
                                                  prepared, options.geometric_temperature, options.pruning_slope);
    if (!scores) return fail(dataset::invalid_error(scores.error()));
    auto best = hsmm::viterbi_geometric(model, *segmentation, *scores, options.geometric_temperature,
                                        options.pruning_slope, workspace.geometric);
    if (!best) return fail(dataset::invalid_error(best.error()));
    path.reserve(best->boundaries.size());
    for (std::size_t i = 0; i < best->boundaries.size(); ++i) path.push_back({i, best->boundaries[i]});
    return path;
  }

  // The explicit-duration search samples densities within `state_radius` and uses the HSMM
  // temperature.
  auto scores = hsmm::sample_emission_densities(model, observation, *segmentation, hsmm::EmissionSampling::StateRadius,
                                                prepared, options.hsmm_temperature, options.state_radius);
  if (!scores) return fail(dataset::invalid_error(scores.error()));
  // The search reads the cached duration scores through `source`, which stays alive for the whole
  // call.
  const hsmm::PreparedHsmmDurations source{prepared};
  auto best = hsmm::viterbi_hsmm_with(model, *segmentation, *scores, hsmm_options(options), &source,
                                        workspace.explicit_durations);
  if (!best) return fail(dataset::invalid_error(best.error()));
  path.reserve(best->path.size());
  // The segment index of each step becomes the state index.
  for (const auto& step : best->path) path.push_back({step.segment, step.end});
  return path;
}

Result<std::vector<labels::State>, IoError> align_shaped(const hsmm::ModelParameters& model,
                                                         const hsmm::PreparedModelParameters& prepared,
                                                         const Shape& shape, const hsmm::ObservationData& observation,
                                                         std::span<const labels::State> states,
                                                         const AlignmentOptions& options, Workspace& workspace) {
  // The observation is validated before the frame and state check.
  if (auto checked = observation.validate(); !checked) return fail(dataset::invalid_error(checked.error()));
  if (auto checked = check_frames_and_states(observation, states); !checked) return fail(std::move(checked.error()));

  if (!options.isolated) {
    auto path = infer_shaped(model, prepared, shape, observation, states, options, workspace);
    if (!path) return fail(std::move(path.error()));
    // The states are rebuilt with `keep_jumps` set to `options.geometric`.
    return rebuild(states, *path, options.geometric);
  }

  // Against the model itself when its checks fail, which puts the
  // utterance's own checks before the model's error.
  auto groups = shape ? dataset::isolated_groups(*shape, observation, states)
                      : dataset::isolated_groups(model, observation, states);
  if (!groups) return fail(std::move(groups.error()));
  InferredPath path;
  // Each group is inferred on its own observation and states. Its local indices are shifted by the
  // group's first state and first frame: with `first_state` 3 and `first_frame` 120, the step {1,
  // 40} becomes {4, 160}.
  for (const auto& group : *groups) {
    auto part = infer_shaped(model, prepared, shape, group.observation, group.states, options, workspace);
    if (!part) return fail(std::move(part.error()));
    for (const auto& step : *part) {
      path.push_back({step.state + static_cast<std::size_t>(group.first_state),
                      step.end + static_cast<std::size_t>(group.first_frame)});
    }
  }
  // Isolated alignment always drops jumps.
  return rebuild(states, path, false);
}

}  // namespace

Result<std::vector<labels::State>, IoError> align_states(const hsmm::ModelParameters& model,
                                                         const hsmm::ObservationData& observation,
                                                         std::span<const labels::State> states,
                                                         const AlignmentOptions& options) {
  // Prepares from this utterance's durations alone and uses a fresh workspace; `align_prepared`
  // takes both from the caller instead.
  std::vector<std::size_t> selected;
  select_durations(states, selected);
  auto prepared = prepare(model, options, selected);
  if (!prepared) return fail(std::move(prepared.error()));
  Workspace workspace;
  return align_prepared(model, *prepared, observation, states, options, workspace);
}

Result<labels::SegmentationDocument, IoError> align_document_from(const hsmm::ModelParameters& model,
                                                                  const labels::SegmentationDocument& document,
                                                                  const AlignmentOptions& options,
                                                                  const dataset::FeatureSource& source) {
  // The checks of the model's dimensions, in their order, with the counts.
  const Shape shape = dataset::model_shape(model);
  // A model that fails its shape checks stops the call before preparation or any file reading.
  if (!shape) return fail(shape.error());
  std::vector<std::size_t> selected;
  // Durations from every file are gathered, so a single preparation serves the whole document.
  for (const auto& file : document.file_list) select_durations(file.states, selected);
  auto prepared = prepare(model, options, selected);
  if (!prepared) return fail(std::move(prepared.error()));
  // File names are checked against the source before any features are read.
  if (auto checked = source.check_names(document.file_list); !checked) return fail(std::move(checked).error());

  // The copy keeps everything but the states, which are replaced file by file. The first failure
  // returns an error and no partial document.
  labels::SegmentationDocument aligned = document;
  Workspace workspace;  // one scratch for every utterance
  for (auto& file : aligned.file_list) {
    // Features are read with the dimensions taken from the model shape.
    auto observation = source.read(file.filename, shape->dimensions);
    if (!observation) return fail(std::move(observation.error()));
    auto states = align_shaped(model, *prepared, shape, *observation, file.states, options, workspace);
    if (!states) return fail(std::move(states.error()));
    file.states = std::move(*states);
  }
  return aligned;
}

Result<labels::SegmentationDocument, IoError> align_document(const hsmm::ModelParameters& model,
                                                             const labels::SegmentationDocument& document,
                                                             const AlignmentOptions& options) {
  // Reads features from disk under the maximum frame limit.
  return align_document_from(model, document, options, dataset::FeatureSource::disk(dataset::frame_limit_maximum));
}

Result<labels::SegmentationDocument, IoError> align_document_resolved(const hsmm::ModelParameters& model,
                                                                      const labels::SegmentationDocument& document,
                                                                      const AlignmentOptions& options,
                                                                      const dataset::FeatureMap& features,
                                                                      std::uint64_t maximum_frames) {
  // Reads features from the caller's in-memory map under the caller's frame cap.
  return align_document_from(model, document, options, dataset::FeatureSource::memory(features, maximum_frames));
}

Result<std::vector<labels::State>, IoError> align_prepared(const hsmm::ModelParameters& model,
                                                           const hsmm::PreparedModelParameters& prepared,
                                                           const hsmm::ObservationData& observation,
                                                           std::span<const labels::State> states,
                                                           const AlignmentOptions& options,
                                                           Workspace& workspace) {
  // The model shape is computed anew on every call, unlike the document path, which computes it
  // once.
  return align_shaped(model, prepared, dataset::model_shape(model), observation, states, options, workspace);
}

Result<InferredPath, IoError> infer(const hsmm::ModelParameters& model, const hsmm::PreparedModelParameters& prepared,
                                    const hsmm::ObservationData& observation, std::span<const labels::State> states,
                                    const AlignmentOptions& options, Workspace& workspace) {
  // Unlike `align_prepared`, this does not call `observation.validate()` before the search.
  return infer_shaped(model, prepared, dataset::model_shape(model), observation, states, options, workspace);
}

}  // namespace talvo::toolkit::alignment
