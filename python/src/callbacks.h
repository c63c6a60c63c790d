// A Python callable received by a member (a training progress callback or
// the uniform draw of audio preparation). The wrapper lives for the call that
// received it and is never stored in an object; it calls on the calling
// thread, which stays attached to the interpreter. An exception raised by
// the callable comes back as an error value, to be raised again unchanged
// once the member's C++ work has unwound.
#pragma once

#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/ref.h"
#include "toolkit/src/results.h"

namespace talvo::python::callbacks {

class Function {
 public:
  static Result<Function, api::NotCallable> create(Ref object);

  Result<Ref, api::PythonException> call0() const;
  Result<Ref, api::PythonException> call1(Ref argument) const;
  // Calls with a new IterationReport object holding a copy of `report`; the
  // object belongs to the callable, and what it returns is dropped.
  Result<void, api::PythonException> report(const toolkit::training::IterationReport& report) const;

 private:
  explicit Function(Ref object) : object_(std::move(object)) {}
  Ref object_;
};

}  // namespace talvo::python::callbacks
