// Observation: the feature frames of one utterance split into streams,
// consistent at all times.
#include "python/src/api/data.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<hsmm::ObservationData>::type() {
  return create_once([] {
    // frames and streams are read-only properties; a stream is replaced by index through
    // set_stream, or all streams at once through replace with frames and streams, and frame takes
    // a stream index and a time. The two static readers take raw float bytes and a maximum_frames
    // bound, read_rawfloat with explicit dimensions and from_model_rawfloat with a model in their
    // place.
    return Class<hsmm::ObservationData>("Observation")
        .constructor<&api::observation_create, "frames", "dimensions">()
        .property<"frames", &api::observation_frames>()
        .property<"streams", &api::observation_streams>()
        .method<"stream", &api::observation_stream, "index">()
        .method<"set_stream", &api::observation_set_stream, "index", "value">()
        .method<"replace", &api::observation_replace, "frames", "streams">()
        .method<"frame", &api::observation_frame, "stream", "time">()
        .method<"validate", &api::observation_validate>()
        .method<"write", &api::observation_write>()
        .static_method<"read_rawfloat", &api::observation_read_rawfloat, "bytes", "dimensions", "maximum_frames">()
        .static_method<"from_model_rawfloat", &api::observation_from_model_rawfloat, "bytes", "model",
                       "maximum_frames">()
        .create();
  });
}

}  // namespace talvo::python
