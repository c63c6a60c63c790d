// IterationReport: what one training iteration produced.
#include "python/src/api/training.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<toolkit::training::IterationReport>::type() {
  return create_once([] {
    // Iteration, temperature and mean log-likelihood are scalar properties with their own getter
    // and setter functions; the per-file likelihoods are read through file_likelihoods and
    // replaced through set_file_likelihoods, whose argument is named rows, the same name the
    // constructor uses for its fourth argument.
    return Class<toolkit::training::IterationReport>("IterationReport")
        .constructor<&api::iteration_report_create, "iteration", "temperature", "mean_log_likelihood", "rows">()
        .property<"iteration", &api::iteration_report_iteration, &api::iteration_report_set_iteration>()
        .property<"temperature", &api::iteration_report_temperature, &api::iteration_report_set_temperature>()
        .property<"mean_log_likelihood", &api::iteration_report_mean_log_likelihood,
                  &api::iteration_report_set_mean_log_likelihood>()
        .method<"file_likelihoods", &api::iteration_report_file_likelihoods>()
        .method<"set_file_likelihoods", &api::iteration_report_set_file_likelihoods, "rows">()
        .create();
  });
}

}  // namespace talvo::python
