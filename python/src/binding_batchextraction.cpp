// BatchExtraction: the prepared audio, features and output paths of a native
// extraction done in memory.
#include "python/src/api/batch.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::batch::BatchExtraction>::type() {
  return create_once([] {
    // Each of the three fields has a getter method and a set_ method taking "value", and the
    // constructor takes them in the same order. The two static extractions take the same arguments
    // except the last: a uniform callable or a sequence, matching Audio's prepare and
    // prepare_with_sequence.
    return Class<api::batch::BatchExtraction>("BatchExtraction")
        .constructor<&api::batch::batch_extraction_create, "audio", "features", "outputs">()
        .method<"audio", &api::batch::batch_extraction_audio>()
        .method<"set_audio", &api::batch::batch_extraction_set_audio, "value">()
        .method<"features", &api::batch::batch_extraction_features>()
        .method<"set_features", &api::batch::batch_extraction_set_features, "value">()
        .method<"outputs", &api::batch::batch_extraction_outputs>()
        .method<"set_outputs", &api::batch::batch_extraction_set_outputs, "value">()
        .static_method<"extract", &api::batch::batch_extraction_extract, "wave", "stem", "options", "value",
                       "uniform">()
        .static_method<"extract_with_sequence", &api::batch::batch_extraction_extract_with_sequence, "wave", "stem",
                       "options", "value", "sequence">()
        .create();
  });
}

}  // namespace talvo::python
