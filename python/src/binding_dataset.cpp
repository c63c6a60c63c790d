// Dataset: observations paired by position with their segmentations.
#include "python/src/api/data.h"
#include "python/src/api/loading.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Only the Python name Dataset is given here; the bound C++ type is hsmm::AlignedDataset, and the
// type comes from the chain inside the lambda given to create_once.
PyTypeObject* ClassOf<hsmm::AlignedDataset>::type() {
  return create_once([] {
    // Observations and segmentations are read and written as whole lists through separate methods,
    // and replace sets both in one call; the two static loaders differ in that load takes an
    // explicit files argument while load_files does not.
    return Class<hsmm::AlignedDataset>("Dataset")
        .constructor<&api::dataset_create>()
        .method<"observations", &api::dataset_observations>()
        .method<"set_observations", &api::dataset_set_observations, "values">()
        .method<"segmentations", &api::dataset_segmentations>()
        .method<"set_segmentations", &api::dataset_set_segmentations, "values">()
        .method<"replace", &api::dataset_replace, "observations", "segmentations">()
        .static_method<"load", &api::dataset_load, "document", "model", "files", "maximum_frames">()
        .static_method<"load_files", &api::dataset_load_files, "document", "model", "maximum_frames">()
        .create();
  });
}

}  // namespace talvo::python
