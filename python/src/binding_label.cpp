// Label: one labelled interval in seconds.
#include "python/src/api/labels.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::labels::Label>::type() {
  return create_once([] {
    // start and end are bound with getter and setter only, while name is also given the string
    // name; the constructor takes start, end and name in that order.
    return Class<toolkit::labels::Label>("Label")
        .constructor<&api::label_create, "start", "end", "name">()
        .property<"start", &api::label_start, &api::label_set_start>()
        .property<"end", &api::label_end, &api::label_set_end>()
        .property<"name", &api::label_name, &api::label_set_name, "name">()
        .create();
  });
}

}  // namespace talvo::python
