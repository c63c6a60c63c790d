// The feature module function: whole frames in a feature file of a given size.
#include "python/src/api/data.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python::functions {

PyMethodDef* feature_frame_count() {
  return function<"feature_frame_count", &api::feature_frame_count, "bytes", "dimensions">();
}

}  // namespace talvo::python::functions
