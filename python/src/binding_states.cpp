// States: one utterance's state list, a bare JSON array of states.
#include "python/src/api/documents.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<toolkit::labels::State>>::type() {
  return create_once([] {
    return Class<std::vector<toolkit::labels::State>>("States")
        .constructor<&api::states_from_json, "json">()
        .method<"json", &api::states_json>()
        .method<"replace", &api::states_replace, "json">()
        .create();
  });
}

}  // namespace talvo::python
