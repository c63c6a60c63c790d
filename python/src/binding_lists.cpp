// The list classes of the model family.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

// Durations, like Gaussians and Streams below, is built by list_class from its element type and a
// Python name only, with no static or extra methods added in the chain.
PyTypeObject* ClassOf<std::vector<hsmm::DurationParameters>>::type() {
  return create_once([] { return list_class<hsmm::DurationParameters>("Durations").create(); });
}

// Gaussians holds hsmm::GaussianMixtureParameters, the type bound as Gaussian.
PyTypeObject* ClassOf<std::vector<hsmm::GaussianMixtureParameters>>::type() {
  return create_once([] { return list_class<hsmm::GaussianMixtureParameters>("Gaussians").create(); });
}

// Streams holds hsmm::StreamParameters elements.
PyTypeObject* ClassOf<std::vector<hsmm::StreamParameters>>::type() {
  return create_once([] { return list_class<hsmm::StreamParameters>("Streams").create(); });
}

}  // namespace talvo::python
