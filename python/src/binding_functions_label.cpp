// The label module function: the label file name of another file.
#include "python/src/api/labels.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python::functions {

PyMethodDef* label_output_path() {
  return function<"label_output_path", &api::label_output_path, "filename", "suffix">();
}

}  // namespace talvo::python::functions
