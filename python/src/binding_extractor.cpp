// Extractor: the choice of feature extractor for batch_extract_file, made by
// its static methods only.
#include "python/src/api/host.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::host::Extractor>::type() {
  return create_once([] {
    return Class<api::host::Extractor>("Extractor")
        .static_method<"native", &api::host::extractor_native, "preset">()
        .static_method<"sptk", &api::host::extractor_sptk, "programs">()
        .static_method<"lua", &api::host::extractor_lua, "interpreter", "script", "executable_directory">()
        .create();
  });
}

}  // namespace talvo::python
