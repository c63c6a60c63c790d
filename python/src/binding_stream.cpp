// Stream: one feature stream of a model, its emission states and weight.
#include "python/src/api/models.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type named Stream. The emissions property has no setter.
PyTypeObject* ClassOf<hsmm::StreamParameters>::type() {
  return create_once([] {
    // Emissions change one at a time through set_emission by index, or all together with the
    // weight through replace, which takes both in one call.
    return Class<hsmm::StreamParameters>("Stream")
        .constructor<&api::stream_create, "emissions", "components", "dimensions">()
        .property<"emissions", &api::stream_emissions>()
        .method<"weight", &api::stream_weight>()
        .method<"set_weight", &api::stream_set_weight, "values">()
        .method<"emission", &api::stream_emission, "index">()
        .method<"set_emission", &api::stream_set_emission, "index", "value">()
        .method<"replace", &api::stream_replace, "weight", "emissions">()
        .create();
  });
}

}  // namespace talvo::python
