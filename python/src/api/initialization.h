// What Model.initialize and the InitializationOptions class do with their
// values. The Python record holds the toolkit's initialization settings
// themselves: its fields pass to the toolkit unchanged, so no conversion
// step stands between them.
#pragma once

#include "base/src/error.h"
#include "base/src/result.h"
#include "hsmm/src/data_operations.h"
#include "hsmm/src/model.h"
#include "toolkit/src/initialization.h"

namespace talvo::python::api {

using toolkit::initialization::InitializationOptions;

InitializationOptions initialization_options_create();

// A new model estimated from the hard segmentations of `dataset`, with
// `model` as its template; the template is not changed.
Result<hsmm::ModelParameters, ModelError> model_initialize(const hsmm::ModelParameters& model,
                                                           const hsmm::AlignedDataset& dataset,
                                                           const InitializationOptions& options);

}  // namespace talvo::python::api
