// Datasets: one dataset per training file, and the loaders that make one
// from a segmentation document.
#include "python/src/api/loading.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::AlignedDataset>>::type() {
  return create_once([] {
    return list_class<hsmm::AlignedDataset>("Datasets")
        .static_method<"load_training_files", &api::datasets_load_training_files, "document", "model", "files",
                       "maximum_frames", "isolated">()
        .static_method<"load_training_paths", &api::datasets_load_training_paths, "document", "model",
                       "maximum_frames", "isolated">()
        .create();
  });
}

}  // namespace talvo::python
