// ModelDefinition: the shape of a model, which builds the empty model.
#include "python/src/api/documents.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::definition::ModelDefinition>::type() {
  return create_once([] {
    return Class<toolkit::definition::ModelDefinition>("ModelDefinition")
        .constructor<&api::definition_from_json, "json">()
        .method<"json", &api::definition_json>()
        .method<"replace", &api::definition_replace, "json">()
        .method<"build", &api::definition_build>()
        .create();
  });
}

}  // namespace talvo::python
