// AudioOptions: the audio preparation settings, unchecked until used.
#include "python/src/api/audio.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::audio::AudioOptions>::type() {
  using R = api::audio::AudioOptions;
  return create_once([] {
    // Five read-write properties, one per field, with names derived from the field tokens. These
    // are the same fields splitting_audio sets for utterance splitting.
    return Class<R>("AudioOptions")
        .constructor<&api::audio::audio_options_create>()
#define TALVO_OPTION(field) \
  .property<#field, &api::OptionField<&R::field>::get, &api::OptionField<&R::field>::set>()
        TALVO_OPTION(normalize)
        TALVO_OPTION(dither_level)
        TALVO_OPTION(output_sample_rate)
        TALVO_OPTION(boundary)
        TALVO_OPTION(kernel)
#undef TALVO_OPTION
        .create();
  });
}

}  // namespace talvo::python
