// SegmentedWave: a recording's prepared audio, its features and its
// utterances, and the splitting of a recording.
#include "python/src/api/utterances.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type that stands for SegmentedWave, so any member parameter or result of that
// type is an object of this class.
PyTypeObject* ClassOf<api::utterances::SegmentedWave>::type() {
  using namespace api::utterances;
  using R = SegmentedWave;
  return create_once([] {
    // Each of the three fields gets a getter and setter method pair through CopiedField. The two
    // static split members take the same first six arguments and differ only in the last one,
    // uniform or sequence.
    return Class<R>("SegmentedWave")
        .constructor<&wave_create, "audio", "features", "utterances">()
        .method<"audio", &CopiedField<&R::audio>::get>()
        .method<"set_audio", &CopiedField<&R::audio>::set, "value">()
        .method<"features", &CopiedField<&R::features>::get>()
        .method<"set_features", &CopiedField<&R::features>::set, "value">()
        .method<"utterances", &CopiedField<&R::utterances>::get>()
        .method<"set_utterances", &CopiedField<&R::utterances>::set, "value">()
        .static_method<"split", &wave_split, "wave", "filename", "dimensions", "kind", "options", "source",
                       "uniform">()
        .static_method<"split_with_sequence", &wave_split_with_sequence, "wave", "filename", "dimensions", "kind",
                       "options", "source", "sequence">()
        .create();
  });
}

}  // namespace talvo::python
