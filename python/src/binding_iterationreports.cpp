// IterationReports: the reports of a training run, in iteration order.
#include "python/src/api/training.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::training::IterationReport>>::type() {
  return create_once([] { return list_class<toolkit::training::IterationReport>("IterationReports").create(); });
}

}  // namespace talvo::python
