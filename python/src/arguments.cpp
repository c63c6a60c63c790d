/*
 * Binds a call's arguments to a member's argument names. The result is one borrowed reference per
 * name in out, for both vectorcall and tuple-and-dict calls. Slots are cleared, positionals fill
 * names in order, each keyword fills the slot of its name, and finally every slot must be filled.
 * Each failure sets TypeError and returns false, leaving out partly filled.
 */
#include "python/src/arguments.h"

namespace talvo::python {
namespace {

bool place_positional(const char* member, std::span<const char* const> names, PyObject* const* arguments,
                      Py_ssize_t count, PyObject** out) {
  // With three names and four positional arguments, the message reads "takes 3 positional
  // arguments but 4 were given".
  if (count > static_cast<Py_ssize_t>(names.size())) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", member,
                 static_cast<Py_ssize_t>(names.size()), count);
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = arguments[i];
  return true;
}

bool place_keyword(const char* member, std::span<const char* const> names, PyObject* key, PyObject* value,
                   PyObject** out) {
  // A non-string key skips the scan and is reported as an unexpected keyword. Names are found by a
  // linear ASCII comparison.
  if (PyUnicode_Check(key)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
      // The slot may already hold a positional or an earlier keyword, which makes this a repeat.
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", member, names[i]);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", member, key);
  return false;
}

bool all_present(const char* member, std::span<const char* const> names, PyObject** out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", member, names[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

bool match_arguments(const char* member, std::span<const char* const> names, PyObject* const* arguments,
                     Py_ssize_t count, PyObject* kwnames, PyObject** out) {
  // Slots start null, so duplicate detection and all_present can tell filled from empty.
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  if (!place_positional(member, names, arguments, count, out)) return false;
  if (kwnames) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      // The i-th keyword's value sits right after the positionals, at arguments[count + i].
      if (!place_keyword(member, names, PyTuple_GET_ITEM(kwnames, i), arguments[count + i], out)) return false;
    }
  }
  return all_present(member, names, out);
}

bool match_arguments(const char* member, std::span<const char* const> names, PyObject* arguments,
                     PyObject* keywords, PyObject** out) {
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  const Py_ssize_t count = arguments ? PyTuple_GET_SIZE(arguments) : 0;
  // A null or empty tuple counts as zero positionals, and the guard keeps PyTuple_GET_ITEM from
  // indexing an empty tuple.
  if (count > 0 && !place_positional(member, names, &PyTuple_GET_ITEM(arguments, 0), count, out)) return false;
  if (keywords) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(keywords, &position, &key, &value)) {
      if (!place_keyword(member, names, key, value, out)) return false;
    }
  }
  return all_present(member, names, out);
}

}  // namespace talvo::python
