// The shape of every object of the module: the interpreter's header, a
// borrow flag and the inner value, present while the object is open and
// absent once it is closed.
//
// The borrow flag counts the calls that currently read the object (shared
// borrows) or marks the one call that changes it (an exclusive borrow). It is
// updated atomically, so objects may be used from several threads also where
// the interpreter has no global lock; a conflicting borrow fails at once and
// nothing ever waits.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

namespace talvo::python {

// Which class holds a value of type V. Every class of the module has its
// own inner value type; the specialisations are listed in classes.h and each
// `type()` is defined in the class's binding file.
template <class V>
struct ClassOf {
  static constexpr bool declared = false;
};

template <class V>
concept Declared = ClassOf<V>::declared;

class BorrowFlag {
 public:
  // > 0: that many shared borrows; -1: one exclusive borrow; 0: free.
  bool try_shared() {
    std::int64_t state = state_.load(std::memory_order_relaxed);
    do {
      if (state < 0) return false;
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  bool try_exclusive() {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};
};

enum class Access { shared, exclusive };

// A borrow held for the duration of one call; released on every path.
class Borrow {
 public:
  Borrow() = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (access_ == Access::shared) flag_->release_shared();
    else flag_->release_exclusive();
  }

  // Takes the borrow or raises RuntimeError and returns false.
  bool acquire(BorrowFlag& flag, Access access) {
    const bool taken = access == Access::shared ? flag.try_shared() : flag.try_exclusive();
    if (!taken) {
      PyErr_SetString(PyExc_RuntimeError,
                      access == Access::shared ? "Already mutably borrowed" : "Already borrowed");
      return false;
    }
    flag_ = &flag;
    access_ = access;
    return true;
  }

 private:
  BorrowFlag* flag_ = nullptr;
  Access access_ = Access::shared;
};

template <class V>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  std::optional<V> value;
};

template <class V>
Object<V>* object_of(PyObject* self) {
  return reinterpret_cast<Object<V>*>(self);
}

// A new open object of `type` holding `value`.
template <class V>
PyObject* make_object(PyTypeObject* type, V&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  Object<V>* object = object_of<V>(self);
  new (&object->borrow) BorrowFlag();
  new (&object->value) std::optional<V>(std::move(value));
  return self;
}

// A new object of V's class holding `value`.
template <Declared V>
PyObject* wrap(V&& value) {
  PyTypeObject* type = ClassOf<V>::type();
  if (!type) return nullptr;
  return make_object<V>(type, std::move(value));
}

template <class V>
void destroy_object(PyObject* self) noexcept {
  Object<V>* object = object_of<V>(self);
  object->value.~optional();
  object->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of heap types own a reference to their type.
  Py_DECREF(type);
}

}  // namespace talvo::python
