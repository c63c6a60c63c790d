// The raw float module functions: reading under a sample budget and writing.
#include "python/src/api/data.h"
#include "python/src/declare.h"
#include "python/src/functions.h"

namespace talvo::python::functions {

PyMethodDef* rawfloat_read() { return function<"rawfloat_read", &api::rawfloat_read, "bytes", "maximum_samples">(); }
PyMethodDef* rawfloat_write() { return function<"rawfloat_write", &api::rawfloat_write, "values">(); }

}  // namespace talvo::python::functions
