// The module functions, one line each: the definition of each is made in
// its binding file and handed to the registration order in module.cpp.
#pragma once

#include <Python.h>

namespace talvo::python::functions {

PyMethodDef* batch_feature_options();
PyMethodDef* batch_extract_file();
PyMethodDef* feature_frame_count();
PyMethodDef* rawfloat_read();
PyMethodDef* rawfloat_write();
PyMethodDef* index_append_suffix();
PyMethodDef* label_output_path();

}  // namespace talvo::python::functions
