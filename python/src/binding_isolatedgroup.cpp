// IsolatedGroup: one phone occurrence cut out of an utterance.
#include "python/src/api/isolation.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::dataset::IsolatedGroup>::type() {
  return create_once([] {
    // first_state and first_frame are read-write properties with their own getter and setter
    // functions, whereas observation and states are reached through getter methods and set_
    // methods taking value; the constructor takes all four in the order first_state, first_frame,
    // observation, states.
    return Class<toolkit::dataset::IsolatedGroup>("IsolatedGroup")
        .constructor<&api::isolated_group_create, "first_state", "first_frame", "observation", "states">()
        .property<"first_state", &api::isolated_group_first_state, &api::isolated_group_set_first_state>()
        .property<"first_frame", &api::isolated_group_first_frame, &api::isolated_group_set_first_frame>()
        .method<"observation", &api::isolated_group_observation>()
        .method<"set_observation", &api::isolated_group_set_observation, "value">()
        .method<"states", &api::isolated_group_states>()
        .method<"set_states", &api::isolated_group_set_states, "value">()
        .create();
  });
}

}  // namespace talvo::python
