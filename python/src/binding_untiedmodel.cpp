// UntiedModel: a model whose every state occurrence has its own states, the
// document pointing at them, and where each came from.
#include "python/src/api/untying.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::untying::UntiedModel>::type() {
  using namespace api::untying;
  return create_once([] {
    return Class<toolkit::untying::UntiedModel>("UntiedModel")
        .constructor<&untied_create, "model", "segmentation", "assignments">()
        .method<"model", &untied_model>()
        .method<"set_model", &untied_set_model, "value">()
        .method<"segmentation", &untied_segmentation>()
        .method<"set_segmentation", &untied_set_segmentation, "value">()
        .method<"assignments", &untied_assignments>()
        .method<"set_assignments", &untied_set_assignments, "value">()
        .method<"write_summary", &untied_write_summary>()
        .create();
  });
}

}  // namespace talvo::python
