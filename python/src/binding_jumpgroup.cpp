// JumpGroup: the outgoing jumps of one segment, fixed at construction.
#include "python/src/api/data.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<std::vector<hsmm::JumpParameters>>::type() {
  return create_once([] {
    return Class<std::vector<hsmm::JumpParameters>>("JumpGroup")
        .constructor<&api::jump_group_create, "deltas", "probabilities">()
        .property<"length", &api::jump_group_length>()
        .method<"deltas", &api::jump_group_deltas>()
        .method<"probabilities", &api::jump_group_probabilities>()
        .create();
  });
}

}  // namespace talvo::python
