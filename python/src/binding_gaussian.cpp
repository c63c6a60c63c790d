// Gaussian: one diagonal Gaussian mixture, an emission state of a stream.
#include "python/src/api/models.h"
#include "python/src/classes.h"
#include "python/src/declare.h"

namespace talvo::python {

PyTypeObject* ClassOf<hsmm::GaussianMixtureParameters>::type() {
  return create_once([] {
    // components and dimensions are bound with a getter only; replace is the one method here that
    // takes dimensions, and it takes them together with weights, means, variances and
    // variance_floors in a single call, while the constructor takes only components and
    // dimensions.
    return Class<hsmm::GaussianMixtureParameters>("Gaussian")
        .constructor<&api::gaussian_create, "components", "dimensions">()
        .property<"components", &api::gaussian_components>()
        .property<"dimensions", &api::gaussian_dimensions>()
        .method<"weights", &api::gaussian_weights>()
        .method<"means", &api::gaussian_means>()
        .method<"variances", &api::gaussian_variances>()
        .method<"variance_floors", &api::gaussian_variance_floors>()
        .method<"replace", &api::gaussian_replace, "dimensions", "weights", "means", "variances",
                "variance_floors">()
        .create();
  });
}

}  // namespace talvo::python
