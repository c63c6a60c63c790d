// Ref: the owner of one strong reference to a Python object. The reference is
// released when the owner goes out of scope, on every path, so no code of the
// module counts references by hand.
#pragma once

#include <Python.h>

#include <utility>

namespace talvo::python {

class Ref {
 public:
  Ref() = default;
  // A copy is a reference of its own to the same object.
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref& operator=(const Ref& other) {
    if (this != &other) {
      Py_XINCREF(other.object_);
      Py_XDECREF(object_);
      object_ = other.object_;
    }
    return *this;
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a reference the caller owns (a "new reference" of the C API).
  static Ref steal(PyObject* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own to an object the caller only borrows.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return steal(object);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference over to the caller (typically the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace talvo::python
