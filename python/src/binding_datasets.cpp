// Datasets: one dataset per training file.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::AlignedDataset>>::type() {
  return create_once([] { return list_class<hsmm::AlignedDataset>("Datasets").create(); });
}

}  // namespace talvo::python
