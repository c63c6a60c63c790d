/*
 * Converts the Python-facing option records into the toolkit's training and alignment records,
 * turning the numeric duration mode into the geometric flag and copying every other field
 * unchanged; a mode other than 0 or 1 fails before any field is copied.
 */
#include "python/src/api/options.h"

namespace talvo::python::api {

// Mode 0 gives false, 1 gives true, and any other value such as 2 returns the caller's message, so
// training and alignment can report different wording.
Result<bool, Message> geometric_durations(std::uint32_t duration_mode, Message invalid) {
  if (duration_mode == DURATION_MODE_EXPLICIT) return false;
  if (duration_mode == DURATION_MODE_GEOMETRIC) return true;
  return fail(invalid);
}

// The mode is converted first; only a valid mode leads to the core record being filled.
Result<toolkit::training::Options, Message> core_training_options(const TrainingOptions& options) {
  auto geometric = geometric_durations(options.duration_mode, Message{"invalid duration mode"});
  if (!geometric) return fail(geometric.error());
  toolkit::training::Options core;
  core.iterations = options.iterations;
  core.duration_extra = options.duration_extra;
  core.hsmm_temperature = options.hsmm_temperature;
  core.duration_weight = options.duration_weight;
  core.state_radius = options.state_radius;
  core.duration_extra_factor = options.duration_extra_factor;
  core.geometric_temperature = options.geometric_temperature;
  core.pruning_slope = options.pruning_slope;
  core.workers = options.workers;
  core.termination_threshold = options.termination_threshold;
  core.geometric = *geometric;
  core.deterministic_annealing = options.deterministic_annealing;
  core.mean_frame_likelihood = options.mean_frame_likelihood;
  return core;
}

// Like the training conversion but without iterations, workers, termination threshold, annealing
// or mean frame likelihood, and with isolated added.
Result<toolkit::alignment::AlignmentOptions, Message> core_alignment_options(const AlignmentOptions& options) {
  auto geometric = geometric_durations(options.duration_mode, Message{"invalid alignment duration mode"});
  if (!geometric) return fail(geometric.error());
  toolkit::alignment::AlignmentOptions core;
  core.duration_extra = options.duration_extra;
  core.hsmm_temperature = options.hsmm_temperature;
  core.duration_weight = options.duration_weight;
  core.state_radius = options.state_radius;
  core.duration_extra_factor = options.duration_extra_factor;
  core.geometric_temperature = options.geometric_temperature;
  core.pruning_slope = options.pruning_slope;
  core.geometric = *geometric;
  core.isolated = options.isolated;
  return core;
}

TrainingOptions training_options_create() { return TrainingOptions{}; }
AlignmentOptions alignment_options_create() { return AlignmentOptions{}; }

}  // namespace talvo::python::api
