// IsolatedGroups: a list of isolated groups, and the cutting of an utterance
// into its groups.
#include "python/src/api/isolation.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::dataset::IsolatedGroup>>::type() {
  return create_once([] {
    return list_class<toolkit::dataset::IsolatedGroup>("IsolatedGroups")
        .static_method<"split", &api::isolated_groups_split, "model", "observation", "states">()
        .create();
  });
}

}  // namespace talvo::python
