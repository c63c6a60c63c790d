// InitializationOptions: the settings of Model.initialize, read-write and
// unchecked until initialization uses them.
#include "python/src/api/initialization.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::InitializationOptions>::type() {
  using R = api::InitializationOptions;
  return create_once([] {
    // The three settings variance_floor_ratio, flat_start and globally_tied are each expanded by
    // TALVO_OPTION into a read-write property named after the field, through OptionField on its
    // member pointer; the constructor takes no arguments.
    return Class<R>("InitializationOptions")
        .constructor<&api::initialization_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(variance_floor_ratio)
        TALVO_OPTION(flat_start)
        TALVO_OPTION(globally_tied)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
