// AlignmentOptions: the settings of alignment, read-write and unchecked until
// alignment uses them.
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// The constructor takes no named arguments, and each of the nine settings becomes a read-write
// property that reads and writes the field of the same name through OptionField.
PyTypeObject* ClassOf<api::AlignmentOptions>::type() {
  using R = api::AlignmentOptions;
  return create_once([] {
    // TALVO_OPTION derives both the property name, by stringizing the field, and the member
    // pointer from one token, so the Python name and the field always match. The macro is
    // undefined right after the list.
    return Class<R>("AlignmentOptions")
        .constructor<&api::alignment_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(duration_mode)
        TALVO_OPTION(isolated)
        TALVO_OPTION(hsmm_temperature)
        TALVO_OPTION(duration_weight)
        TALVO_OPTION(state_radius)
        TALVO_OPTION(duration_extra)
        TALVO_OPTION(duration_extra_factor)
        TALVO_OPTION(geometric_temperature)
        TALVO_OPTION(pruning_slope)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
