// Audio: prepared samples and their rate, and the preparation of a Wave.
#include "python/src/api/audio.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::audio::Audio>::type() {
  using A = api::audio::Audio;
  return create_once([] {
    // sample_rate is a property, while the samples are read and replaced through methods. The two
    // static preparations mirror the calls wave_split and wave_split_with_sequence make: one draws
    // dither from a uniform callable, the other from a dither sequence.
    return Class<A>("Audio")
        .constructor<&api::audio::audio_create, "sample_rate", "samples">()
        .property<"sample_rate", &api::OptionField<&A::sample_rate>::get, &api::OptionField<&A::sample_rate>::set>()
        .method<"samples", &api::audio::audio_samples>()
        .method<"set_samples", &api::audio::audio_set_samples, "samples">()
        .static_method<"prepare", &api::audio::audio_prepare, "wave", "options", "uniform">()
        .static_method<"prepare_with_sequence", &api::audio::audio_prepare_with_sequence, "wave", "options",
                       "sequence">()
        .create();
  });
}

}  // namespace talvo::python
