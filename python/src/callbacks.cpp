/*
 * Wraps a Python callable so C++ code can call it and get any exception it raises back as a
 * PythonException value. create checks callability once. call0 and call1 return the new reference
 * the call produced, or fetch the pending exception when the call returns null. report wraps a
 * copy of an IterationReport and passes it through call1.
 */
#include "python/src/callbacks.h"

#include "python/src/classes.h"

namespace talvo::python::callbacks {

// A null or non-callable object fails with NotCallable, so every Function that exists holds a
// callable.
Result<Function, api::NotCallable> Function::create(Ref object) {
  if (!object || !PyCallable_Check(object.get())) return fail(api::NotCallable{});
  return Function(std::move(object));
}

Result<Ref, api::PythonException> Function::call0() const {
  // steal takes ownership of the new reference. A null result means the callable raised.
  Ref result = Ref::steal(PyObject_CallNoArgs(object_.get()));
  if (!result) return fail(api::PythonException::fetch());
  return result;
}

Result<Ref, api::PythonException> Function::call1(Ref argument) const {
  Ref result = Ref::steal(PyObject_CallOneArg(object_.get(), argument.get()));
  if (!result) return fail(api::PythonException::fetch());
  return result;
}

Result<void, api::PythonException> Function::report(const toolkit::training::IterationReport& report) const {
  // A null result means wrapping failed with the error set, and that error is fetched like a
  // raised one.
  Ref object = Ref::steal(wrap(toolkit::training::IterationReport(report)));
  if (!object) return fail(api::PythonException::fetch());
  auto called = call1(std::move(object));
  // The callable's return value is dropped on success.
  if (!called) return fail(std::move(called).error());
  return {};
}

}  // namespace talvo::python::callbacks
