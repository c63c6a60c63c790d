// Wave: a recording's first channel with the format it was read from.
#include "python/src/api/audio.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type for Wave. Sample rate, bit depth and channel count are plain OptionField
// properties, while encoding goes through its own getter and setter.
PyTypeObject* ClassOf<api::audio::Wave>::type() {
  using W = api::audio::Wave;
  return create_once([] {
    // The samples are read and replaced through methods, not a property. read is static and builds
    // a Wave from bytes, with maximum_frames passed along.
    return Class<W>("Wave")
        .constructor<&api::audio::wave_create, "sample_rate", "bits_per_sample", "channels", "encoding", "samples">()
        .property<"sample_rate", &api::OptionField<&W::sample_rate>::get, &api::OptionField<&W::sample_rate>::set>()
        .property<"bits_per_sample", &api::OptionField<&W::bits_per_sample>::get,
                  &api::OptionField<&W::bits_per_sample>::set>()
        .property<"channels", &api::OptionField<&W::channels>::get, &api::OptionField<&W::channels>::set>()
        .property<"encoding", &api::audio::wave_encoding, &api::audio::wave_set_encoding>()
        .method<"samples", &api::audio::wave_samples>()
        .method<"set_samples", &api::audio::wave_set_samples, "samples">()
        .static_method<"read", &api::audio::wave_read, "bytes", "maximum_frames">()
        .create();
  });
}

}  // namespace talvo::python
