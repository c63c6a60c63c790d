// ObservationStream: one feature stream of an observation, unchecked until
// it is put into an Observation.
#include "python/src/api/data.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<hsmm::ObservationStreamData>::type() {
  return create_once([] {
    return Class<hsmm::ObservationStreamData>("ObservationStream")
        .constructor<&api::observation_stream_create, "dimensions", "values">()
        .property<"dimensions", &api::observation_stream_dimensions>()
        .method<"values", &api::observation_stream_values>()
        .method<"replace", &api::observation_stream_replace, "dimensions", "values">()
        .create();
  });
}

}  // namespace talvo::python
