#include "python/src/convert.h"

#include <bit>
#include <cmath>
#include <cstdint>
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
  return convert_sequence(object, name, out);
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
  if (PyMemoryView_Check(object)) {
    // A released memoryview iterates as empty on this interpreter, where
    // every other use of it raises: asking for its buffer raises that error.
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) return {};
    PyBuffer_Release(&view);
  }
  return Ref::steal(PySequence_Fast(object, "argument is not a sequence"));
}

namespace {

// The sequence path widens a 32-bit float to a Python float and narrows it
// back: exact, except that the processor quiets a signalling NaN on the way
// (its payload kept). A float read from a buffer gets the same bits here.
float as_if_widened(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  constexpr std::uint32_t magnitude = 0x7FFFFFFFu;
  constexpr std::uint32_t infinity = 0x7F800000u;
  constexpr std::uint32_t quiet = 0x00400000u;
  bits |= (bits & magnitude) > infinity ? quiet : 0u;
  return std::bit_cast<float>(bits);
}

// Releases a buffer view however the copy ends.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

// The item size of a native float format ("f", "d", with an optional "@",
// "=" or, on this little-endian machine, "<" prefix), or 0 for any other.
Py_ssize_t float_format_size(const char* format) {
  if (format == nullptr) return 0;
  if (*format == '@' || *format == '=' || (std::endian::native == std::endian::little && *format == '<')) ++format;
  if (std::strcmp(format, "f") == 0) return sizeof(float);
  if (std::strcmp(format, "d") == 0) return sizeof(double);
  return 0;
}

// The exporters whose iteration yields exactly their buffer's items: exact
// NumPy arrays (by name, so that NumPy stays optional; subclasses such as
// masked arrays iterate differently), array.array and memoryview.
bool iterates_as_buffer(PyObject* object) {
  if (PyMemoryView_Check(object)) return true;
  const char* type = Py_TYPE(object)->tp_name;
  return std::strcmp(type, "numpy.ndarray") == 0 || std::strcmp(type, "array.array") == 0;
}

}  // namespace

bool float_buffer(PyObject* object, std::vector<float>& out) {
  if (!iterates_as_buffer(object)) return false;
  BufferView buffer;
  if (PyObject_GetBuffer(object, &buffer.view, PyBUF_RECORDS_RO) != 0) {
    // A released memoryview, for one: the sequence path raises its error,
    // and an array NumPy cannot export (of objects) converts item by item.
    PyErr_Clear();
    return false;
  }
  buffer.held = true;
  const Py_buffer& view = buffer.view;
  const Py_ssize_t item = float_format_size(view.format);
  if (item == 0 || view.itemsize != item || view.ndim != 1 || view.shape == nullptr || view.suboffsets != nullptr) {
    return false;
  }
  const Py_ssize_t count = view.shape[0];
  if (count > 1 && (view.strides == nullptr || view.strides[0] != item)) return false;
  // The view stays held while its items are read, so the exporter cannot be
  // resized or freed under the copy; items are copied out byte-wise, as a
  // memoryview cast may leave them unaligned.
  const auto* bytes = static_cast<const unsigned char*>(view.buf);
  std::vector<float> values(static_cast<std::size_t>(count));
  if (item == sizeof(float)) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      float value;
      std::memcpy(&value, bytes + i * sizeof(float), sizeof(float));
      values[i] = as_if_widened(value);
    }
  } else {
    // Rounded to nearest as a Python float converts to 32 bits.
    for (std::size_t i = 0; i < values.size(); ++i) {
      double value;
      std::memcpy(&value, bytes + i * sizeof(double), sizeof(double));
      values[i] = static_cast<float>(value);
    }
  }
  out = std::move(values);
  return true;
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace talvo::python
