#include "python/src/api/options.h"

namespace talvo::python::api {

Result<bool, Message> geometric_durations(std::uint32_t duration_mode, Message invalid) {
  if (duration_mode == DURATION_MODE_EXPLICIT) return false;
  if (duration_mode == DURATION_MODE_GEOMETRIC) return true;
  return fail(invalid);
}

TrainingOptions training_options_create() { return TrainingOptions{}; }
AlignmentOptions alignment_options_create() { return AlignmentOptions{}; }

}  // namespace talvo::python::api
