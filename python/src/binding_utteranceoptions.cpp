// UtteranceOptions: the settings of utterance splitting, read-write and
// unchecked until splitting uses them.
#include "python/src/api/options.h"
#include "python/src/api/utterances.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type for UtteranceOptions. Each of the five listed fields becomes a read-write
// property through OptionField, named exactly as its C++ field.
PyTypeObject* ClassOf<toolkit::utterances::UtteranceOptions>::type() {
  using R = toolkit::utterances::UtteranceOptions;
  return create_once([] {
    // The constructor takes no arguments. The macro is undefined after the list, so other binding
    // files can define it again for their own fields.
    return Class<R>("UtteranceOptions")
        .constructor<&api::utterances::utterance_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(utterances)
        TALVO_OPTION(hop_seconds)
        TALVO_OPTION(minimum_silence_seconds)
        TALVO_OPTION(minimum_voicing_seconds)
        TALVO_OPTION(iterations)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
