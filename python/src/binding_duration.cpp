// Duration: one duration state of a model.
#include "python/src/api/models.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<hsmm::DurationParameters>::type() {
  return create_once([] {
    // A Duration is built with no arguments; its values and its constraints are each exposed as a
    // getter method plus a set_ method taking one argument named values, not as properties.
    return Class<hsmm::DurationParameters>("Duration")
        .constructor<&api::duration_create>()
        .method<"values", &api::duration_values>()
        .method<"set_values", &api::duration_set_values, "values">()
        .method<"constraints", &api::duration_constraints>()
        .method<"set_constraints", &api::duration_set_constraints, "values">()
        .create();
  });
}

}  // namespace talvo::python
