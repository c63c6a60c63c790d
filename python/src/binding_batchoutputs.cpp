// BatchOutputs: the paths an extraction writes, or would write.
#include "python/src/api/batch.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::batch::BatchOutputs>::type() {
  using R = api::batch::BatchOutputs;
  return create_once([] {
    // The constructor takes raw, parameters and mfcc as named arguments, and TALVO_FIELD turns
    // each of the same three fields into a read-write property named by stringizing the field, so
    // renaming a field of R also renames its property.
    return Class<R>("BatchOutputs")
        .constructor<&api::batch::batch_outputs_create, "raw", "parameters", "mfcc">()
#define TALVO_FIELD(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_FIELD(raw)
        TALVO_FIELD(parameters)
        TALVO_FIELD(mfcc)
#undef TALVO_FIELD
        .create();
  });
}

}  // namespace talvo::python
