// Segmentations: a list of segmentations.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::SegmentationData>>::type() {
  return create_once([] { return list_class<hsmm::SegmentationData>("Segmentations").create(); });
}

}  // namespace talvo::python
