// TrainingOptions: the settings of training, read-write and unchecked until
// training uses them.
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type for TrainingOptions. The macro turns each of the thirteen listed fields
// into a read-write property through OptionField.
PyTypeObject* ClassOf<api::TrainingOptions>::type() {
  using R = api::TrainingOptions;
  return create_once([] {
    // TALVO_OPTION stringifies the field, so each property's Python name is exactly the C++ field
    // name. Adding an option here takes one line. The macro is undefined right after, so the name
    // can be defined again in another binding.
    return Class<R>("TrainingOptions")
        .constructor<&api::training_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(iterations)
        TALVO_OPTION(duration_mode)
        TALVO_OPTION(hsmm_temperature)
        TALVO_OPTION(duration_weight)
        TALVO_OPTION(state_radius)
        TALVO_OPTION(duration_extra)
        TALVO_OPTION(duration_extra_factor)
        TALVO_OPTION(geometric_temperature)
        TALVO_OPTION(pruning_slope)
        TALVO_OPTION(termination_threshold)
        TALVO_OPTION(deterministic_annealing)
        TALVO_OPTION(mean_frame_likelihood)
        TALVO_OPTION(workers)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
