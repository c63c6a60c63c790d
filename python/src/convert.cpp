#include "python/src/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace talvo::python {
namespace {

// The value of `object` through __index__. The interpreter hands back a
// plain int both for an int subclass (without calling its __index__) and for
// an __index__ result, so that nothing done with the value afterwards, the
// text of an out-of-range message included, calls a method of the caller's.
Ref index_value(PyObject* object, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be interpreted as an integer", name,
                 Py_TYPE(object)->tp_name);
  }
  return index;
}

// A plain int as a signed 128-bit number, one past the 64-bit ranges where
// it lies beyond them, so that every declared range (up to 2^64 - 1) is
// tested exactly and the sign is kept.
bool clamped_value(const Ref& index, __int128& out) {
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

// --- Integers too long to write whole ---------------------------------------
//
// Writing an int in decimal takes the interpreter time quadratic in its
// length. A number of more than whole_digits digits, or one the interpreter
// refuses to write as its digit limit has been lowered, is shown shortened:
// its sign, first and last digits and digit count, "-1234…5678 (5001
// digits)", worked out from its leading and trailing bits in time near
// linear in its length. The first digits come from bounds on n / 10^e that
// tighten as their precision doubles. For a number whose digits after the
// first few run on in zeros or nines (10^k, 10^k - 1, 1234 * 10^k) they
// tighten only once the precision spans that run, so past the precision cap
// such a number shows only what is exact without them: its sign, last
// digits and digit count, "-…0000 (300001 digits)", or, where even the
// digit count is open, its bit count, "-…0000 (996579 bits)".

// The digits shown at each end of a shortened number, and 10 to that power.
// A shortened number has more than 640 digits (the interpreter's lowest
// limit), so the ends never overlap.
constexpr int shown_digits = 4;
constexpr long long shown_scale = 10000;

// Numbers of up to this many digits are written whole where the interpreter
// allows it: its default digit limit, so that a message reads the same with
// the limit at its default or switched off.
constexpr long long whole_digits = 4300;
// 2^whole_bits < 10^whole_digits (4300 * log2(10) = 14284.3): a number of at
// most this many bits has at most whole_digits digits without a test.
constexpr long long whole_bits = 14284;

// The bounds' precision in bits, doubling from the first to the cap. The
// first settles almost every number. The cap is the longest run of zeros or
// nines after a number's first digits that is seen through: 2^16 bits, about
// 19,700 digits. It is set by cost: at 10 million digits the bounds of 5^e
// take about 40 ms at the cap and the doubling up to it about 60 ms in all,
// and each further doubling multiplies that by about 2.7 (a cap of 2^18
// bits: about 400 ms), while any cap leaves the runs longer than itself to
// the form without first digits.
constexpr long long first_precision = 128;
constexpr long long precision_cap = 1LL << 16;
// Every number of at most whole_digits digits (at most whole_bits + 1 bits)
// is then held without rounding at the cap, so each one shortened under a
// lowered limit shows its first digits and digit count exactly.
static_assert(precision_cap > whole_bits + 1);

// Python int arithmetic, only ever on plain ints. After a failure (memory
// exhausted) every operation gives null with the error still set, without
// calling the interpreter, so that a chain of them carries the failure to
// its end.
Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref binary(binaryfunc operation, const Ref& a, const Ref& b) {
  if (!a || !b || PyErr_Occurred()) return {};
  return Ref::steal(operation(a.get(), b.get()));
}
// a * 2^shift, rounded down when the shift is negative.
Ref scaled(const Ref& a, long long shift) {
  return shift >= 0 ? binary(PyNumber_Lshift, a, integer(shift)) : binary(PyNumber_Rshift, a, integer(-shift));
}
// a / 2^shift rounded up, for a > 0 and shift >= 0.
Ref scaled_up(const Ref& a, long long shift) {
  const Ref one = integer(1);
  return binary(PyNumber_Add, scaled(binary(PyNumber_Subtract, a, one), -shift), one);
}
// The bit length of an int; -1 after a failure, with the error set.
long long bit_length(const Ref& a) {
  if (!a || PyErr_Occurred()) return -1;
  const Ref bits = Ref::steal(PyObject_CallMethod(a.get(), "bit_length", nullptr));
  return bits ? PyLong_AsLongLong(bits.get()) : -1;
}

// low * 2^shift <= value <= high * 2^shift.
struct Bounds {
  Ref low;
  Ref high;
  long long shift = 0;
};

// Bounds of 5^e whose ends keep at most `precision` bits: squaring and
// multiplying from the exponent's leading bit, each step rounded outwards.
// Exact when 5^e has at most `precision` bits, as nothing is rounded then.
std::optional<Bounds> power_of_five(unsigned long long e, long long precision) {
  Bounds bounds{integer(1), integer(1), 0};
  const Ref five = integer(5);
  for (int bit = std::bit_width(e) - 1; bit >= 0; --bit) {
    bounds.low = binary(PyNumber_Multiply, bounds.low, bounds.low);
    bounds.high = binary(PyNumber_Multiply, bounds.high, bounds.high);
    bounds.shift *= 2;
    if ((e >> bit) & 1) {
      bounds.low = binary(PyNumber_Multiply, bounds.low, five);
      bounds.high = binary(PyNumber_Multiply, bounds.high, five);
    }
    const long long bits = bit_length(bounds.high);
    if (bits < 0) return std::nullopt;
    if (bits > precision) {
      bounds.low = scaled(bounds.low, precision - bits);
      bounds.high = scaled_up(bounds.high, bits - precision);
      bounds.shift += bits - precision;
    }
  }
  if (!bounds.low || !bounds.high) return std::nullopt;
  return bounds;
}

// least <= floor(n / 10^e) <= most.
struct Quotient {
  unsigned long long least = 0;
  unsigned long long most = 0;
};

int decimal_digits(unsigned long long value) {
  int digits = 0;
  for (; value != 0; value /= 10) ++digits;
  return digits;
}
unsigned long long leading_digits(unsigned long long value) {
  while (value >= static_cast<unsigned long long>(shown_scale)) value /= 10;
  return value;
}
// Whether every number from least to most has the same digit count and
// first digits.
bool settled(const Quotient& quotient) {
  return decimal_digits(quotient.least) == decimal_digits(quotient.most) &&
         leading_digits(quotient.least) == leading_digits(quotient.most);
}

// Bounds on floor(n / 10^e) for an int n > 0 of `bits` bits, where the
// quotient has from shown_digits to shown_digits + 3 digits: from the first
// precision at which they settle, else from the cap. 10^e = 5^e * 2^e is
// not built: n and 5^e are bounded by their leading bits. Null after a
// failure, with the error set.
std::optional<Quotient> quotient_bounds(const Ref& n, long long bits, unsigned long long e) {
  // n's leading bits at the cap, cut once: each lower precision cuts these
  // further, as floor(floor(n / 2^a) / 2^b) = floor(n / 2^(a + b)).
  const long long top_dropped = std::max(bits - precision_cap, 0LL);
  const Ref top = scaled(n, -top_dropped);
  Quotient quotient;
  for (long long precision = first_precision; precision <= precision_cap; precision *= 2) {
    // n lies in [low, high] * 2^dropped.
    const long long dropped = std::max(bits - precision, 0LL);
    const Ref low = scaled(top, top_dropped - dropped);
    const Ref high = dropped > 0 ? binary(PyNumber_Add, low, integer(1)) : low;
    const auto five = power_of_five(e, precision);
    if (!five || !high) return std::nullopt;
    // 10^e lies in [five->low, five->high] * 2^(five->shift + e).
    const long long shift = dropped - five->shift - static_cast<long long>(e);
    const Ref least = binary(PyNumber_FloorDivide, scaled(low, std::max(shift, 0LL)),
                             scaled(five->high, std::max(-shift, 0LL)));
    const Ref most = binary(PyNumber_FloorDivide, scaled(high, std::max(shift, 0LL)),
                            scaled(five->low, std::max(-shift, 0LL)));
    if (!least || !most) return std::nullopt;
    quotient.least = PyLong_AsUnsignedLongLong(least.get());
    quotient.most = PyLong_AsUnsignedLongLong(most.get());
    if (PyErr_Occurred()) return std::nullopt;
    if (settled(quotient)) break;
  }
  return quotient;
}

// The shortened text of an int n > 0 of `bits` bits, or of -n.
Ref shortened_integer(const Ref& n, long long bits, bool negative) {
  // n has `count` digits: 10^(count - 1) <= n < 10^count. As 2^(bits - 1) <=
  // n < 2^bits, (bits - 1) * log10(2) <= count - 1 < bits * log10(2), and
  // `beyond` lies from count - 4 to count - 1 however the product rounds.
  constexpr long double log10_2 = 0.301029995663981195213738894724493027L;
  const auto beyond = static_cast<long long>(static_cast<long double>(bits - 1) * log10_2) - 1;
  // The quotient then keeps from shown_digits to shown_digits + 3 digits.
  const auto e = static_cast<unsigned long long>(std::max(beyond - (shown_digits - 1), 0LL));
  const auto quotient = quotient_bounds(n, bits, e);
  const Ref trailing = binary(PyNumber_Remainder, n, integer(shown_scale));
  if (!quotient || !trailing) return {};
  const long long last = PyLong_AsLongLong(trailing.get());
  if (PyErr_Occurred()) return {};
  std::string last_text = std::to_string(last);
  last_text.insert(0, static_cast<std::size_t>(shown_digits) - last_text.size(), '0');
  std::string text = negative ? "-" : "";
  if (settled(*quotient)) text += std::to_string(leading_digits(quotient->least));
  text += "\u2026" + last_text + " (";
  if (decimal_digits(quotient->least) == decimal_digits(quotient->most)) {
    text += std::to_string(e + static_cast<unsigned long long>(decimal_digits(quotient->least))) + " digits)";
  } else {
    text += std::to_string(bits) + " bits)";
  }
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Whether an int n >= 0 of `bits` bits has at most whole_digits digits; -1
// after a failure, with the error set.
int writes_whole(const Ref& n, long long bits) {
  if (bits <= whole_bits) return 1;
  const Ref ten = integer(10);
  const Ref exponent = integer(whole_digits);
  if (!ten || !exponent) return -1;
  const Ref limit = Ref::steal(PyNumber_Power(ten.get(), exponent.get(), Py_None));
  return limit ? PyObject_RichCompareBool(n.get(), limit.get(), Py_LT) : -1;
}

// The text an out-of-range plain int shows in its message: its decimal
// text, or for a number of more than whole_digits digits or one the
// interpreter will not write, its shortened form.
Ref integer_text(const Ref& index, bool negative) {
  const Ref n = Ref::steal(PyNumber_Absolute(index.get()));
  const long long bits = bit_length(n);
  if (bits < 0) return {};
  const int whole = writes_whole(n, bits);
  if (whole < 0) return {};
  if (whole) {
    Ref text = Ref::steal(PyObject_Str(index.get()));
    if (text || !PyErr_ExceptionMatches(PyExc_ValueError)) return text;
    // The interpreter's digit limit has been lowered below its length.
    PyErr_Clear();
  }
  return shortened_integer(n, bits, negative);
}

template <class I>
bool convert_integer(PyObject* object, const char* name, const char* type_name, I& out) {
  const Ref index = index_value(object, name);
  __int128 value = 0;
  if (!index || !clamped_value(index, value)) return false;
  if (value < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      value > static_cast<__int128>(std::numeric_limits<I>::max())) {
    const Ref text = integer_text(index, value < 0);
    if (text) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': %U is out of range for %s", name, text.get(), type_name);
    }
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
