// IndexEntry: one line of an index file, a feature path and its phones.
#include "python/src/api/index.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::index::Entry>::type() {
  return create_once([] {
    return Class<toolkit::index::Entry>("IndexEntry")
        .constructor<&api::index_entry_create, "stem", "phonemes_json">()
        .property<"stem", &api::index_entry_stem, &api::index_entry_set_stem, "stem">()
        .method<"phonemes_json", &api::index_entry_phonemes_json>()
        .method<"set_phonemes_json", &api::index_entry_set_phonemes_json, "json">()
        .create();
  });
}

}  // namespace talvo::python
