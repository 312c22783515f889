/*
 * Turns Python call arguments into C++ strings, integers and lists, copying the data so that no
 * result depends on a Python object's lifetime. Failures leave as C++ exceptions: PythonError when
 * the interpreter already has an error set, raise when a message naming the argument is wanted.
 * The code after each check relies on raise not returning. The optional readers only handle
 * absence and pass the rest to the plain ones.
 */
#include "arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "guard.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) throw PythonError{};
  Py_ssize_t size = 0;
  // The text belongs to the name object, so it is copied before that reference is released.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) throw PythonError{};
  return std::string(text, static_cast<std::size_t>(size));
}

std::string read_text(PyObject* value, const char* argument) {
  if (!PyUnicode_Check(value)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': expected str, got {}", argument, type_name_of(value)));
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // A str with lone surrogates has no UTF-8 form and fails here.
  if (text == nullptr) throw PythonError{};
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> read_optional_text(PyObject* value, const char* argument) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return read_text(value, argument);
}

std::uint32_t read_u32(PyObject* value, const char* argument) {
  // Objects with __index__ (NumPy integers) count as ints, floats do not.
  if (!PyIndex_Check(value)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': expected int, got {}", argument, type_name_of(value)));
  }
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    // Only a TypeError is reworded to name the argument; other exceptions from __index__ reach the
    // caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError,
            fmt::format("argument '{}': expected int, got {}", argument, type_name_of(value)));
    }
    throw PythonError{};
  }
  // Negative and too large values: the interpreter's OverflowError.
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // The error value of the conversion is also a valid number, 2^64 - 1, so the error indicator
  // decides.
  throw_if_error_set();
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_OverflowError, "int too big to convert to an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(number);
}

std::optional<std::uint32_t> read_optional_u32(PyObject* value, const char* argument) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return read_u32(value, argument);
}

std::vector<std::string> read_text_sequence(PyObject* value, const char* argument) {
  // A str is itself a sequence of str, so "abc" would otherwise pass as three items.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': expected a sequence of str, got {}", argument, type_name_of(value)));
  }
  std::vector<std::string> items;
  // The length is only a hint: a sequence without __len__ is still iterated, and one whose __len__
  // claims more than it holds must not decide how much is reserved.
  constexpr Py_ssize_t kMostReserved = 256;
  if (const Py_ssize_t length = PySequence_Size(value); length >= 0) {
    items.reserve(static_cast<std::size_t>(std::min(length, kMostReserved)));
  } else {
    // A leftover error would make the check after the loop throw.
    PyErr_Clear();
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) throw PythonError{};
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise(PyExc_TypeError,
            fmt::format("argument '{}': expected a sequence of str, found an item of type {}", argument,
                        type_name_of(item.get())));
    }
    // Uses the file system encoding, so undecodable bytes in path names survive, unlike in
    // read_text.
    PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(item.get()));
    if (!bytes) throw PythonError{};
    items.emplace_back(PyBytes_AS_STRING(bytes.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  throw_if_error_set();
  return items;
}

}  // namespace kestrix::python
