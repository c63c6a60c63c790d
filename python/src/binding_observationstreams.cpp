// ObservationStreams: a list of observation streams.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::ObservationStreamData>>::type() {
  return create_once([] { return list_class<hsmm::ObservationStreamData>("ObservationStreams").create(); });
}

}  // namespace talvo::python
