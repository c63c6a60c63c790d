// Matching the arguments of a call to a member's argument names: positional
// arguments fill the names in order, keywords fill the rest by name. Every
// argument of the module's members is required. A surplus positional
// argument, an unknown or repeated keyword and a missing argument raise
// TypeError naming the member and the argument.
#pragma once

#include <Python.h>

#include <span>

namespace talvo::python {

// Vectorcall form: `kwnames` holds the keywords, whose values follow the
// `count` positional ones in `arguments`. Fills `out` (one slot per name)
// with borrowed references.
bool match_arguments(const char* member, std::span<const char* const> names, PyObject* const* arguments,
                     Py_ssize_t count, PyObject* kwnames, PyObject** out);

// Tuple-and-dict form, as constructors receive their arguments.
bool match_arguments(const char* member, std::span<const char* const> names, PyObject* arguments,
                     PyObject* keywords, PyObject** out);

}  // namespace talvo::python
