// TrainingResult: the trained model and the reports of its iterations.
#include "python/src/api/training.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

// Gives the Python type for TrainingResult. The model and the iteration reports are each read and
// replaced through a getter and setter method pair rather than a property.
PyTypeObject* ClassOf<toolkit::training::TrainingResult>::type() {
  return create_once([] {
    // write_likelihood_csv is registered with no argument names, so Python calls it with no
    // arguments.
    return Class<toolkit::training::TrainingResult>("TrainingResult")
        .constructor<&api::training_result_create, "model", "iterations">()
        .method<"model", &api::training_result_model>()
        .method<"set_model", &api::training_result_set_model, "model">()
        .method<"iterations", &api::training_result_iterations>()
        .method<"set_iterations", &api::training_result_set_iterations, "iterations">()
        .method<"write_likelihood_csv", &api::training_result_write_likelihood_csv>()
        .create();
  });
}

}  // namespace talvo::python
