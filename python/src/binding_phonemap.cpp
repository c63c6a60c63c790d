// PhoneMap: a phone map document, made from JSON or from a phone list.
#include "python/src/api/documents.h"
#include "python/src/api/phones.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::labels::PhoneMap>::type() {
  return create_once([] {
    return Class<toolkit::labels::PhoneMap>("PhoneMap")
        .constructor<&api::phonemap_from_json, "json">()
        .method<"json", &api::phonemap_json>()
        .method<"replace", &api::phonemap_replace, "json">()
        .static_method<"create", &api::phonemap_create, "text", "options">()
        .method<"to_definition", &api::phonemap_to_definition, "dimensions", "hop">()
        .method<"initial", &api::phonemap_initial, "phones", "frames">()
        .create();
  });
}

}  // namespace talvo::python
