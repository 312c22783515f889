#define KESTRIX_NUMPY_API_OWNER
#include "numpy_api.hpp"

#include <string>

#include "guard.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

std::string pending_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  if (!value_ref) return "unknown error";
  PyRef text = PyRef::steal(PyObject_Str(value_ref.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "unknown error";
  }
  return utf8;
}

}  // namespace

void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) {
    throw InternalFault("NumPy's C interface could not be loaded: " + pending_error_text());
  }
}

}  // namespace kestrix::python
