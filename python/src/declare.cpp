/*
 * Turns a failed class creation into a RuntimeError naming the class, with the interpreter's
 * pending error as its cause.
 */
#include "python/src/declare.h"

namespace talvo::python::detail {

void raise_class_creation(const char* name) {
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  // Normalising makes the pending value an exception instance, which a cause must be.
  PyErr_NormalizeException(&type, &cause, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_Format(PyExc_RuntimeError, "cannot create the class %s", name);
  if (!cause) return;
  PyObject* error_type = nullptr;
  PyObject* error = nullptr;
  PyObject* error_traceback = nullptr;
  // The RuntimeError is taken back out so its cause can be set, then restored.
  PyErr_Fetch(&error_type, &error, &error_traceback);
  PyErr_NormalizeException(&error_type, &error, &error_traceback);
  PyException_SetCause(error, cause);  // takes the reference to `cause`
  PyErr_Restore(error_type, error, error_traceback);
}

}  // namespace talvo::python::detail
