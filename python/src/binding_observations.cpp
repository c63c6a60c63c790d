// Observations: a list of observations.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::ObservationData>>::type() {
  return create_once([] { return list_class<hsmm::ObservationData>("Observations").create(); });
}

}  // namespace talvo::python
