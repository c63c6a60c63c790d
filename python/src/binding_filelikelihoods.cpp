// FileLikelihoods: one training file's per-sample log-likelihoods.
#include "python/src/api/training.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::FileLikelihoods>::type() {
  return create_once([] {
    // The constructor and replace both take one argument named values, so a FileLikelihoods can be
    // built already filled or refilled later, and values reads the data back.
    return Class<api::FileLikelihoods>("FileLikelihoods")
        .constructor<&api::file_likelihoods_create, "values">()
        .method<"values", &api::file_likelihoods_values>()
        .method<"replace", &api::file_likelihoods_replace, "values">()
        .create();
  });
}

}  // namespace talvo::python
