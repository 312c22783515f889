#pragma once

// Reading single arguments by hand, where the accepted types are fixed: pybind-style
// conversions would accept bytes for str and raise the wrong error for large integers.
// Each reader throws PythonError with the Python exception set.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::python {

// The `__name__` of the object's type.
std::string type_name_of(PyObject* object);

// A `str` (or subclass) as UTF-8; anything else: TypeError naming the argument.
std::string read_text(PyObject* value, const char* argument);
// Absent (null) or None: nothing; else as read_text.
std::optional<std::string> read_optional_text(PyObject* value, const char* argument);
// An int from 0 to 4294967295. Not an int: TypeError naming the argument; out of range:
// OverflowError.
std::uint32_t read_u32(PyObject* value, const char* argument);
// Absent (null) or None: nothing; else as read_u32.
std::optional<std::uint32_t> read_optional_u32(PyObject* value, const char* argument);

// Any sequence but a str (itself a sequence of characters) whose items are all str, each item as the
// bytes of its file-system encoding (so that a name Python decoded with surrogate escapes comes back
// as the bytes it was). Not a sequence, a str, or an item that is not a str: TypeError naming the
// argument.
std::vector<std::string> read_text_sequence(PyObject* value, const char* argument);

}  // namespace kestrix::python
