/*
 * Turns the module's error values into Python exceptions. Each raise overload picks an exception
 * class and a text. Library errors and module messages become ValueError, and a file-system
 * failure becomes the OSError subclass chosen from its kind and errno. A PythonException fetched
 * earlier is put back as it was. raise_internal, with the lazily created talvo_rs.InternalError
 * derived from BaseException, covers failures that have no proper exception.
 */
#include "python/src/api/api.h"

#include <cerrno>
#include <string>

namespace talvo::python::api {
namespace {

constexpr char generic_internal_text[] = "internal failure in talvo_rs";

void raise_text(PyObject* type, std::string_view text) {
  // Operating-system descriptions may come in another encoding; never fail
  // to raise because of that.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return;
  PyErr_SetObject(type, message.get());
}

// The exception class for a file that could not be read or written, chosen
// by the error's kind and operating-system code.
PyObject* file_system_exception(const IoError& error) {
  if (error.kind == IoKind::out_of_memory) return PyExc_MemoryError;
  if (error.kind == IoKind::not_found) return PyExc_FileNotFoundError;
  // Kinds other than os are not looked up by code and raise plain OSError.
  if (error.kind != IoKind::os) return PyExc_OSError;
  // For example, os_code EACCES gives PermissionError; a code not listed gives OSError.
  switch (error.os_code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EAGAIN: return PyExc_BlockingIOError;
    case EINTR: return PyExc_InterruptedError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

// Created once and kept for the life of the process, like the class types.
PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  // If creation fails, type stays null and the next call tries again. In the meantime
  // raise_internal returns and leaves the creation error set.
  if (!type) type = PyErr_NewException("talvo_rs.InternalError", PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

PythonException PythonException::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // PyErr_Fetch clears the interpreter's error and hands over its references, which steal takes so
  // that each is released exactly once.
  PyErr_Fetch(&type, &value, &traceback);
  PythonException exception;
  exception.type_ = Ref::steal(type);
  exception.value_ = Ref::steal(value);
  exception.traceback_ = Ref::steal(traceback);
  return exception;
}

void PythonException::restore() const {
  // A fetch made with nothing set leaves type_ null. Restoring that raises the internal failure
  // rather than leaving no exception at all.
  if (!type_) {
    raise_internal("a Python call failed without an exception");
    return;
  }
  // PyErr_Restore takes ownership of its arguments, so it is given fresh references through borrow
  // and release, and the members keep their own.
  PyErr_Restore(Ref::borrow(type_.get()).release(), Ref::borrow(value_.get()).release(),
                Ref::borrow(traceback_.get()).release());
}

void raise(const ModelError& error) { raise_text(PyExc_ValueError, error.message); }
void raise(const SignalError& error) { raise_text(PyExc_ValueError, error.message); }
// IoError's text comes from display(), not from a stored message.
void raise(const IoError& error) { raise_text(PyExc_ValueError, error.display()); }
void raise(const Message& error) { raise_text(PyExc_ValueError, error.text); }
void raise(const Consumed&) { PyErr_SetString(PyExc_RuntimeError, "owner has been consumed"); }
void raise(const NotCallable&) { PyErr_SetString(PyExc_TypeError, "callback must be callable"); }
// The class comes from the wrapped error's kind and code, and the text from its display().
void raise(const FileSystemError& error) { raise_text(file_system_exception(error.error), error.error.display()); }
void raise(const PythonException& error) { error.restore(); }

// Lets a method raise and return its failure value in a single return consumed().
PyObject* consumed() {
  raise(Consumed{});
  return nullptr;
}

void raise_internal(const char* message) {
  PyObject* type = internal_error_type();
  if (!type) return;  // the interpreter's own error (memory) stays set
  // A null or empty message falls back to the generic text.
  PyErr_SetString(type, message && *message ? message : generic_internal_text);
}

}  // namespace talvo::python::api
