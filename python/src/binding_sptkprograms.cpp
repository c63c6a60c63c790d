// SptkPrograms: the frame, mfcc and delta programs the SPTK extractor starts.
#include "python/src/api/host.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type that stands for SptkPrograms. Each of frame, mfcc and delta becomes a
// read-write property through OptionField.
PyTypeObject* ClassOf<api::host::SptkPrograms>::type() {
  using R = api::host::SptkPrograms;
  return create_once([] {
    // TALVO_FIELD names each property by its field, so the two names always match. The macro is
    // undefined right after the properties are listed.
    return Class<R>("SptkPrograms")
        .constructor<&api::host::sptk_programs_create>()
#define TALVO_FIELD(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_FIELD(frame)
        TALVO_FIELD(mfcc)
        TALVO_FIELD(delta)
#undef TALVO_FIELD
        .without_cloned()
        .create();
  });
}

}  // namespace talvo::python
