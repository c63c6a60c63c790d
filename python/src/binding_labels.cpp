// Labels: a list of labels, read from and written to label text and
// converted to and from state lists.
#include "python/src/api/labels.h"
#include "python/src/classes.h"
#include "python/src/lists.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::labels::Label>>::type() {
  return create_once([] {
    return list_class<toolkit::labels::Label, "label index out of range", "label">("Labels")
        .static_method<"parse", &api::labels_parse, "text">()
        .method<"write", &api::labels_write>()
        .method<"to_states", &api::labels_to_states, "map", "hop">()
        .static_method<"from_states", &api::labels_from_states, "states", "hop", "include_states">()
        .create();
  });
}

}  // namespace talvo::python
