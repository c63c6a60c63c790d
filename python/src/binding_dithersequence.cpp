// DitherSequence: a reproducible uniform generator, made only by its two
// static methods and never copied, so that a series cannot be repeated by
// accident.
#include "python/src/api/audio.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::audio::DitherSequence>::type() {
  return create_once([] {
    return Class<api::audio::DitherSequence>("DitherSequence")
        .static_method<"windows", &api::audio::dither_windows>()
        .static_method<"linux_gnu", &api::audio::dither_linux_gnu>()
        .method<"next_uniform", &api::audio::dither_next_uniform>()
        .without_cloned()
        .create();
  });
}

}  // namespace talvo::python
