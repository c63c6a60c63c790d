// LikelihoodRows: the per-file rows of one iteration report.
#include "python/src/api/training.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<api::FileLikelihoods>>::type() {
  return create_once([] { return list_class<api::FileLikelihoods>("LikelihoodRows").create(); });
}

}  // namespace talvo::python
