/*
 * Exposes model initialization to Python by passing the template model, the aligned dataset and
 * the options straight to the toolkit's initialize. Its model or ModelError is returned unchanged.
 */
#include "python/src/api/initialization.h"

namespace talvo::python::api {

InitializationOptions initialization_options_create() { return InitializationOptions{}; }

Result<hsmm::ModelParameters, ModelError> model_initialize(const hsmm::ModelParameters& model,
                                                           const hsmm::AlignedDataset& dataset,
                                                           const InitializationOptions& options) {
  return toolkit::initialization::initialize(model, dataset, options);
}

}  // namespace talvo::python::api
