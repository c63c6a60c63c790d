// The batch module functions: the settings of the native presets, and the
// extraction of one recording's files.
#include "python/src/api/features.h"
#include "python/src/api/host.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python::functions {

PyMethodDef* batch_feature_options() {
  return function<"batch_feature_options", &api::features::batch_feature_options, "value">();
}

PyMethodDef* batch_extract_file() {
  return function<"batch_extract_file", &api::host::batch_extract_file, "stem", "options", "extractor", "uniform">();
}

}  // namespace talvo::python::functions
