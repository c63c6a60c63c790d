// BatchOptions: the input extension and audio settings of an extraction.
#include "python/src/api/batch.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Returns the Python type BatchOptions for api::batch::BatchOptions, built from the chain inside
// the lambda given to create_once.
PyTypeObject* ClassOf<api::batch::BatchOptions>::type() {
  using R = api::batch::BatchOptions;
  return create_once([] {
    // input_extension is a read-write property through OptionField, while the audio settings are
    // reached only through the audio and set_audio methods, whose one argument is named value.
    return Class<R>("BatchOptions")
        .constructor<&api::batch::batch_options_create>()
        .property<"input_extension", &api::OptionField<&R::input_extension>::get,
                  &api::OptionField<&R::input_extension>::set>()
        .method<"audio", &api::batch::batch_options_audio>()
        .method<"set_audio", &api::batch::batch_options_set_audio, "value">()
        .create();
  });
}

}  // namespace talvo::python
