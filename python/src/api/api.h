// How failures leave the module. Every failure of a call into the module
// becomes one Python exception, built here:
//
// - the error values of the libraries (ModelError, SignalError, IoError) and
//   the module's own literal messages (Message) raise ValueError carrying
//   their display text;
// - a failure to read or write a model file (FileSystemError) raises the
//   OSError subclass that matches the operating-system error;
// - a callback that is not callable (NotCallable) raises TypeError;
// - a closed object (Consumed) raises RuntimeError "owner has been consumed";
// - an exception raised by Python code the module called (PythonException)
//   is raised again unchanged;
// - anything unexpected raises the module's internal-failure exception, a
//   BaseException so that `except Exception` does not swallow a broken
//   invariant. `boundary` is the one place that catches C++ exceptions.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "base/src/error.h"
#include "python/src/ref.h"

namespace talvo::python::api {

// A message of the module itself, a string literal.
struct Message {
  std::string_view text;
};

// The use of a closed object or a closed object argument.
struct Consumed {};

// A callback argument that is not callable: TypeError.
struct NotCallable {};

// A failure to read or write the file itself in Model.read_file and
// Model.write_file; decoding and encoding failures stay plain IoErrors.
struct FileSystemError {
  IoError error;
};

// An exception raised in the interpreter (by a callback, or by a conversion),
// taken out of it so that C++ code can unwind before it is raised again.
class PythonException {
 public:
  // Takes the interpreter's current exception; one must be set.
  static PythonException fetch();
  // Makes the held exception the interpreter's current exception again.
  void restore() const;

 private:
  Ref type_;
  Ref value_;
  Ref traceback_;
};

void raise(const ModelError& error);
void raise(const SignalError& error);
void raise(const IoError& error);
void raise(const Message& error);
void raise(const Consumed& error);
void raise(const NotCallable& error);
void raise(const FileSystemError& error);
void raise(const PythonException& error);
template <class... Errors>
void raise(const std::variant<Errors...>& error) {
  std::visit([](const auto& alternative) { raise(alternative); }, error);
}

// Raises RuntimeError "owner has been consumed" and returns nullptr.
PyObject* consumed();

// Raises the internal-failure exception; `message` may be null, for the
// generic text.
void raise_internal(const char* message);

// Runs `body`, the whole work of one call from the interpreter, and returns
// its result; a C++ exception becomes a Python exception and `failure` is
// returned instead. A body that fails without setting an exception (a lost
// exception) also raises the internal failure.
template <class R, class Body>
R boundary(R failure, Body&& body) noexcept {
  try {
    R result = body();
    if (result == failure && !PyErr_Occurred()) raise_internal("a call failed without an exception");
    return result;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than can ever be allocated.
    PyErr_NoMemory();
  } catch (const std::exception& exception) {
    raise_internal(exception.what());
  } catch (...) {
    raise_internal(nullptr);
  }
  return failure;
}

}  // namespace talvo::python::api
