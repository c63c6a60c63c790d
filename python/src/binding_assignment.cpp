// Assignment: where one untied state came from (state, file, segment).
#include "python/src/api/options.h"
#include "python/src/api/untying.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::untying::Assignment>::type() {
  using R = toolkit::untying::Assignment;
  return create_once([] {
    // The constructor's argument names follow assignment_create's parameters in order, so
    // Assignment(1, 2, 3) sets state 1, file 2 and segment 3. All three fields are read-write
    // properties.
    return Class<R>("Assignment")
        .constructor<&api::untying::assignment_create, "state", "file", "segment">()
        .property<"state", &api::OptionField<&R::state>::get, &api::OptionField<&R::state>::set>()
        .property<"file", &api::OptionField<&R::file>::get, &api::OptionField<&R::file>::set>()
        .property<"segment", &api::OptionField<&R::segment>::get, &api::OptionField<&R::segment>::set>()
        .create();
  });
}

}  // namespace talvo::python
