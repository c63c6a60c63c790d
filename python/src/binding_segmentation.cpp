// Segmentation: how one utterance is cut into segments, consistent at all
// times.
#include "python/src/api/data.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<hsmm::SegmentationData>::type() {
  return create_once([] {
    // The constructor takes streams and segments, which are then bound with getters only.
    // Boundaries and duration states are read and set as whole lists; output states are indexed by
    // stream and outgoing jumps by state, each setter taking that index first. replace takes a
    // single value, validate and write take no arguments, and from_states is static and takes
    // states and a model.
    return Class<hsmm::SegmentationData>("Segmentation")
        .constructor<&api::segmentation_create, "streams", "segments">()
        .property<"streams", &api::segmentation_streams>()
        .property<"segments", &api::segmentation_segments>()
        .method<"boundaries", &api::segmentation_boundaries>()
        .method<"set_boundaries", &api::segmentation_set_boundaries, "values">()
        .method<"duration_states", &api::segmentation_duration_states>()
        .method<"set_duration_states", &api::segmentation_set_duration_states, "values">()
        .method<"output_states", &api::segmentation_output_states, "stream">()
        .method<"set_output_states", &api::segmentation_set_output_states, "stream", "values">()
        .method<"outgoing", &api::segmentation_outgoing, "state">()
        .method<"set_outgoing", &api::segmentation_set_outgoing, "state", "jumps">()
        .method<"replace", &api::segmentation_replace, "value">()
        .method<"validate", &api::segmentation_validate>()
        .method<"write", &api::segmentation_write>()
        .static_method<"from_states", &api::segmentation_from_states, "states", "model">()
        .create();
  });
}

}  // namespace talvo::python
