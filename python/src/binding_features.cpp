// Features: a feature matrix, frame after frame, and native extraction.
#include "python/src/api/features.h"
#include "python/src/api/options.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<api::features::Features>::type() {
  using F = api::features::Features;
  return create_once([] {
    // frames and columns are read-write properties through OptionField, while the matrix data is
    // reached only through values and set_values; extract is static, taking a signal and an
    // options argument rather than working on an existing Features.
    return Class<F>("Features")
        .constructor<&api::features::features_create, "frames", "columns", "values">()
        .property<"frames", &api::OptionField<&F::frames>::get, &api::OptionField<&F::frames>::set>()
        .property<"columns", &api::OptionField<&F::columns>::get, &api::OptionField<&F::columns>::set>()
        .method<"values", &api::features::features_values>()
        .method<"set_values", &api::features::features_set_values, "values">()
        .static_method<"extract", &api::features::features_extract, "signal", "options">()
        .create();
  });
}

}  // namespace talvo::python
