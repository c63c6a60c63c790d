// The settings records that Python code fills and hands to training and
// alignment. Each holds what the Python class shows: the duration mode as a
// number (0 explicit durations, 1 geometric) where the toolkit core has a
// geometric flag. Setters store any value of the right type; the values are
// checked where they are used, the duration mode when the record is
// converted to the core's record at the start of the operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/src/result.h"
#include "python/src/api/api.h"
#include "toolkit/src/alignment.h"
#include "toolkit/src/training.h"

namespace talvo::python::api {

inline constexpr std::uint32_t DURATION_MODE_EXPLICIT = 0;
inline constexpr std::uint32_t DURATION_MODE_GEOMETRIC = 1;

struct TrainingOptions {
  std::uint64_t iterations = 1;
  std::uint32_t duration_mode = DURATION_MODE_EXPLICIT;
  float hsmm_temperature = 1.0f;
  float duration_weight = 1.0f;
  float state_radius = 5.0f;
  std::uint64_t duration_extra = 30;  // frames
  float duration_extra_factor = 1.0f;
  float geometric_temperature = 1.0f;
  float pruning_slope = 0.3f;
  float termination_threshold = 1.0f;
  bool deterministic_annealing = false;
  bool mean_frame_likelihood = false;
  std::uint64_t workers = 1;
};

struct AlignmentOptions {
  std::uint32_t duration_mode = DURATION_MODE_EXPLICIT;
  bool isolated = false;
  float hsmm_temperature = 1.0f;
  float duration_weight = 1.0f;
  float state_radius = 5.0f;
  std::uint64_t duration_extra = 30;  // frames
  float duration_extra_factor = 1.0f;
  float geometric_temperature = 1.0f;
  float pruning_slope = 0.3f;
};

// The geometric flag of a duration mode, or the given message for a mode
// other than 0 and 1.
Result<bool, Message> geometric_durations(std::uint32_t duration_mode, Message invalid);

// The core's training settings: the duration mode becomes the geometric
// flag ("invalid duration mode" for a mode other than 0 and 1), the rest is
// copied field by field.
Result<toolkit::training::Options, Message> core_training_options(const TrainingOptions& options);

// The core's alignment settings: the duration mode becomes the geometric
// flag ("invalid alignment duration mode" for a mode other than 0 and 1), the
// rest is copied.
Result<toolkit::alignment::AlignmentOptions, Message> core_alignment_options(const AlignmentOptions& options);

TrainingOptions training_options_create();
AlignmentOptions alignment_options_create();

// One getter and one setter per field, for the property tables.
template <auto Field>
struct OptionField;
template <class Record, class T, T Record::*Field>
struct OptionField<Field> {
  static T get(const Record& record) { return record.*Field; }
  static void set(Record& record, T value) { record.*Field = value; }
};

}  // namespace talvo::python::api
