// FeatureFiles: feature-file contents in memory, by file name.
#include "python/src/api/loading.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::dataset::FeatureMap>::type() {
  return create_once([] {
    // Entries are keyed by filename: get, set and remove each take that key, and set also takes
    // the bytes; length is bound with a getter only, while names and clear take no arguments.
    return Class<toolkit::dataset::FeatureMap>("FeatureFiles")
        .constructor<&api::feature_files_create>()
        .property<"length", &api::feature_files_length>()
        .method<"names", &api::feature_files_names>()
        .method<"get", &api::feature_files_get, "filename">()
        .method<"set", &api::feature_files_set, "filename", "bytes">()
        .method<"remove", &api::feature_files_remove, "filename">()
        .method<"clear", &api::feature_files_clear>()
        .create();
  });
}

}  // namespace talvo::python
