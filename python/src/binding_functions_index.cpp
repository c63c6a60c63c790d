// The index module function: the feature file name of an index path.
#include "python/src/api/index.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python::functions {

PyMethodDef* index_append_suffix() {
  return function<"index_append_suffix", &api::index_append_suffix, "path", "suffix">();
}

}  // namespace talvo::python::functions
