#include "python/src/callbacks.h"

namespace talvo::python::callbacks {

Result<Function, api::NotCallable> Function::create(Ref object) {
  if (!object || !PyCallable_Check(object.get())) return fail(api::NotCallable{});
  return Function(std::move(object));
}

Result<Ref, api::PythonException> Function::call0() const {
  Ref result = Ref::steal(PyObject_CallNoArgs(object_.get()));
  if (!result) return fail(api::PythonException::fetch());
  return result;
}

Result<Ref, api::PythonException> Function::call1(Ref argument) const {
  Ref result = Ref::steal(PyObject_CallOneArg(object_.get(), argument.get()));
  if (!result) return fail(api::PythonException::fetch());
  return result;
}

}  // namespace talvo::python::callbacks
