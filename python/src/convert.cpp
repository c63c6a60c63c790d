#include "python/src/convert.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace talvo::python {
namespace {

// The integer value of `object` through __index__, as a signed 128-bit
// number so that every declared range (up to 2^64 - 1) is tested exactly.
bool index_value(PyObject* object, const char* name, __int128& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be interpreted as an integer", name,
                   Py_TYPE(object)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = value;
    return true;
  }
  if (overflow < 0) {
    out = static_cast<__int128>(std::numeric_limits<long long>::min()) - 1;
    return true;
  }
  const unsigned long long large = PyLong_AsUnsignedLongLong(index.get());
  if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    out = static_cast<__int128>(std::numeric_limits<unsigned long long>::max()) + 1;
    return true;
  }
  out = large;
  return true;
}

template <class I>
bool convert_integer(PyObject* object, const char* name, const char* type_name, I& out) {
  __int128 value = 0;
  if (!index_value(object, name, value)) return false;
  if (value < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      value > static_cast<__int128>(std::numeric_limits<I>::max())) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %R is out of range for %s", name, object, type_name);
    return false;
  }
  out = static_cast<I>(value);
  return true;
}

}  // namespace

bool convert_size(PyObject* object, const char* name, std::size_t& out) {
  return convert_integer(object, name, "an unsigned size", out);
}
bool convert_u32(PyObject* object, const char* name, std::uint32_t& out) {
  return convert_integer(object, name, "an unsigned 32-bit integer", out);
}
bool convert_u16(PyObject* object, const char* name, std::uint16_t& out) {
  return convert_integer(object, name, "an unsigned 16-bit integer", out);
}
bool convert_i32(PyObject* object, const char* name, std::int32_t& out) {
  return convert_integer(object, name, "a signed 32-bit integer", out);
}
bool convert_u8(PyObject* object, const char* name, std::uint8_t& out) {
  return convert_integer(object, name, "a byte", out);
}

bool convert_double(PyObject* object, const char* name, double& out) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': must be a real number, not %.200s", name,
                   Py_TYPE(object)->tp_name);
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s': %.200s too large to convert to float", name,
                   Py_TYPE(object)->tp_name);
    }
    return false;
  }
  out = value;
  return true;
}

bool convert_float(PyObject* object, const char* name, float& out) {
  double value = 0.0;
  if (!convert_double(object, name, value)) return false;
  // Round to nearest; magnitudes beyond the 32-bit range become infinities.
  out = static_cast<float>(value);
  return true;
}

bool convert_flag(PyObject* object, const char* name, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  // NumPy's boolean scalar, recognised by name so that NumPy stays optional.
  const char* type = Py_TYPE(object)->tp_name;
  if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not a bool", name, type);
  return false;
}

bool convert_text(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not a str", name, Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (!text) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool convert_bytes(PyObject* object, const char* name, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
    out.assign(data, data + PyByteArray_GET_SIZE(object));
    return true;
  }
  Ref items = sequence_items(object, name);
  if (!items) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elements = PySequence_Fast_ITEMS(items.get());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!convert_u8(elements[i], name, bytes[static_cast<std::size_t>(i)])) return false;
  }
  out = std::move(bytes);
  return true;
}

Ref sequence_items(PyObject* object, const char* name) {
  if (PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
    return {};
  }
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not a sequence", name,
                 Py_TYPE(object)->tp_name);
    return {};
  }
  return Ref::steal(PySequence_Fast(object, "argument is not a sequence"));
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace talvo::python
