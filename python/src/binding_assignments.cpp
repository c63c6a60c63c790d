// Assignments: the list of assignments of an untied model.
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::untying::Assignment>>::type() {
  return create_once([] {
    return list_class<toolkit::untying::Assignment, "assignment index out of range">("Assignments").create();
  });
}

}  // namespace talvo::python
