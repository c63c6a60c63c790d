// Conversions between Python values and the C++ values of the classes.
//
// From Python (`From<T>::convert`): each declared argument type has one rule;
// a refused value raises TypeError (wrong kind of object) or OverflowError
// (an integer outside the type's range) whose message names the argument.
//
//   std::size_t                 int or object with __index__, 0 to 2^64 - 1
//   std::uint32_t, uint16_t,
//   std::int32_t                int or object with __index__ within the range
//   float, double               anything float() accepts; float rounds to 32 bits
//   bool                        True, False and NumPy booleans only
//   std::string                 str, as UTF-8
//   std::vector<std::uint8_t>   bytes, bytearray or a sequence of 0 to 255
//   std::vector<T>              any sequence except str, each element as T
//   std::vector<float>          as above; float arrays are read from their buffer
//   std::optional<T>            None, or a T
//
// To Python (`to_python`): integers as int, floats as float, bool, text as
// str, byte vectors as bytes, other vectors as lists, absent optionals as
// None, class values as new objects of their class; a Result raises its
// error instead.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "python/src/api/api.h"
#include "python/src/object.h"
#include "python/src/ref.h"

namespace talvo::python {

bool convert_size(PyObject* object, const char* name, std::size_t& out);
bool convert_u32(PyObject* object, const char* name, std::uint32_t& out);
bool convert_u16(PyObject* object, const char* name, std::uint16_t& out);
bool convert_i32(PyObject* object, const char* name, std::int32_t& out);
bool convert_u8(PyObject* object, const char* name, std::uint8_t& out);
bool convert_double(PyObject* object, const char* name, double& out);
bool convert_float(PyObject* object, const char* name, float& out);
bool convert_flag(PyObject* object, const char* name, bool& out);
bool convert_text(PyObject* object, const char* name, std::string& out);
bool convert_bytes(PyObject* object, const char* name, std::vector<std::uint8_t>& out);

// A new reference to a tuple or list holding the items of `object`, which
// must be a sequence other than str and other than an exact list: a tuple as
// it is, since it cannot change, and any other sequence iterated into a new
// list that only the caller holds.
Ref sequence_items(PyObject* object, const char* name);

// Whether converting `item` to any declared argument type runs C code alone:
// an exact float or int converts, or is refused, without calling back into
// Python, so converting it can change nothing else.
inline bool converts_without_python(PyObject* item) { return PyFloat_CheckExact(item) || PyLong_CheckExact(item); }

// New references to a run of items, taken without running Python code (no
// Python object is allocated, so no collection and no finaliser can run
// while they are taken), and dropped together when the holder ends.
class HeldItems {
 public:
  HeldItems(PyObject* const* items, std::size_t count) : items_(items, items + count) {
    for (PyObject* item : items_) Py_INCREF(item);
  }
  ~HeldItems() {
    for (PyObject* item : items_) Py_DECREF(item);
  }
  HeldItems(const HeldItems&) = delete;
  HeldItems& operator=(const HeldItems&) = delete;

  PyObject* const* data() const { return items_.data(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<PyObject*> items_;
};

template <class T>
struct From;

// Exact ints and floats are read where they stand, without the calls of the
// general route: lists of boundaries and samples hold millions of them. The
// value is the one the general route reads; an int out of range takes that
// route for its error.
template <class I>
bool in_range_int(PyObject* o, I& out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0 || !std::in_range<I>(value)) return false;
  out = static_cast<I>(value);
  return true;
}

template <>
struct From<std::size_t> {
  static bool convert(PyObject* o, const char* name, std::size_t& out) {
    return in_range_int(o, out) || convert_size(o, name, out);
  }
};
template <>
struct From<std::uint32_t> {
  static bool convert(PyObject* o, const char* name, std::uint32_t& out) {
    return in_range_int(o, out) || convert_u32(o, name, out);
  }
};
template <>
struct From<std::uint16_t> {
  static bool convert(PyObject* o, const char* name, std::uint16_t& out) {
    return in_range_int(o, out) || convert_u16(o, name, out);
  }
};
template <>
struct From<std::int32_t> {
  static bool convert(PyObject* o, const char* name, std::int32_t& out) {
    return in_range_int(o, out) || convert_i32(o, name, out);
  }
};
template <>
struct From<std::uint8_t> {
  static bool convert(PyObject* o, const char* name, std::uint8_t& out) {
    return in_range_int(o, out) || convert_u8(o, name, out);
  }
};
template <>
struct From<float> {
  static bool convert(PyObject* o, const char* name, float& out) {
    if (!PyFloat_CheckExact(o)) return convert_float(o, name, out);
    out = static_cast<float>(PyFloat_AS_DOUBLE(o));
    return true;
  }
};
template <>
struct From<double> {
  static bool convert(PyObject* o, const char* name, double& out) {
    if (!PyFloat_CheckExact(o)) return convert_double(o, name, out);
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
};
template <>
struct From<bool> {
  static bool convert(PyObject* o, const char* name, bool& out) { return convert_flag(o, name, out); }
};
template <>
struct From<std::string> {
  static bool convert(PyObject* o, const char* name, std::string& out) { return convert_text(o, name, out); }
};
template <>
struct From<std::vector<std::uint8_t>> {
  static bool convert(PyObject* o, const char* name, std::vector<std::uint8_t>& out) {
    return convert_bytes(o, name, out);
  }
};

template <class T>
bool convert_items(PyObject* const* items, std::size_t count, const char* name, T* out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!From<T>::convert(items[i], name, out[i])) return false;
  }
  return true;
}

// Every element of a sequence other than str, each converted as a T, as the
// elements were when the conversion began. Converting an item can run Python
// code (__float__, __index__) that changes the sequence given, even from
// another thread while it releases the interpreter lock; the items are then
// read from a snapshot that holds each of them. Taking one costs a touch of
// every item, so a list is read in place while every item so far was an
// exact float or int, whose conversion cannot have changed it, and only the
// rest is taken from the first other item on.
template <class T>
bool convert_sequence(PyObject* o, const char* name, std::vector<T>& out) {
  std::vector<T> values;
  if (PyList_CheckExact(o)) {
    values.resize(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    PyObject* const* items = PySequence_Fast_ITEMS(o);
    const std::size_t count = values.size();
    std::size_t done = 0;
    for (; done < count && converts_without_python(items[done]); ++done) {
      // Held while it is converted: refusing it builds an error, which may
      // start a collection whose finalisers change the list.
      const Ref item = Ref::borrow(items[done]);
      if (!From<T>::convert(item.get(), name, values[done])) return false;
    }
    if (done < count) {
      const HeldItems rest(items + done, count - done);
      if (!convert_items(rest.data(), rest.size(), name, values.data() + done)) return false;
    }
  } else {
    Ref items = sequence_items(o, name);
    if (!items) return false;
    values.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
    if (!convert_items(PySequence_Fast_ITEMS(items.get()), values.size(), name, values.data())) return false;
  }
  out = std::move(values);
  return true;
}

template <class T>
struct From<std::vector<T>> {
  static bool convert(PyObject* o, const char* name, std::vector<T>& out) { return convert_sequence(o, name, out); }
};

// Reads `object` straight from its buffer when it is a NumPy array, an
// array.array or a memoryview of one dimension holding contiguous native
// 32- or 64-bit floats, giving exactly the values the sequence path gives;
// false (and nothing set) for every other object, which then takes the
// sequence path with its values and errors.
bool float_buffer(PyObject* object, std::vector<float>& out);

// Float lists are often NumPy arrays of samples: those skip the per-element
// conversion.
template <>
struct From<std::vector<float>> {
  static bool convert(PyObject* o, const char* name, std::vector<float>& out) {
    return float_buffer(o, out) || convert_sequence(o, name, out);
  }
};

template <class T>
struct From<std::optional<T>> {
  static bool convert(PyObject* o, const char* name, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!From<T>::convert(o, name, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<Result<T, E>> = true;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

PyObject* none();
PyObject* bytes_object(const std::vector<std::uint8_t>& bytes);

// A new reference to the Python value of `value`, or nullptr with an
// exception set.
template <class T>
PyObject* to_python(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (is_result<D>) {
    if (!value) {
      api::raise(value.error());
      return nullptr;
    }
    if constexpr (std::is_void_v<typename D::value_type>) return none();
    else return to_python(std::move(value).value());
  } else if constexpr (is_optional<D>) {
    if (!value) return none();
    return to_python(std::move(*value));
  } else if constexpr (Declared<D>) {
    return wrap<D>(D(std::move(value)));
  } else if constexpr (std::is_same_v<D, Ref>) {
    return value.release();
  } else if constexpr (std::is_same_v<D, bool>) {
    return PyBool_FromLong(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    return PyLong_FromUnsignedLongLong(value);
  } else if constexpr (std::is_integral_v<D>) {
    return PyLong_FromLongLong(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return PyFloat_FromDouble(static_cast<double>(value));
  } else if constexpr (std::is_same_v<D, std::string>) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) {
    return bytes_object(value);
  } else if constexpr (is_vector<D>) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < value.size(); ++i) {
      PyObject* item = to_python(std::move(value[i]));
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  } else {
    static_assert(!sizeof(D), "no Python conversion for this result type");
  }
}

}  // namespace talvo::python
