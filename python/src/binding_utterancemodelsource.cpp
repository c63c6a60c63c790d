// UtteranceModelSource: where utterance splitting takes its model from.
#include "python/src/api/utterances.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type for UtteranceModelSource. No constructor is registered, so objects are
// made only through the three static factories: fresh takes nothing, while initialized and trained
// take a model.
PyTypeObject* ClassOf<api::utterances::UtteranceModelSource>::type() {
  using namespace api::utterances;
  return create_once([] {
    // kind is a read-only property, and model is a method.
    return Class<UtteranceModelSource>("UtteranceModelSource")
        .static_method<"fresh", &source_fresh>()
        .static_method<"initialized", &source_initialized, "model">()
        .static_method<"trained", &source_trained, "model">()
        .property<"kind", &source_kind>()
        .method<"model", &source_model>()
        .create();
  });
}

}  // namespace talvo::python
