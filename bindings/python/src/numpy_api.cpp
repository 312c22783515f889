#define KESTRIX_NUMPY_API_OWNER
#include "numpy_api.hpp"

#include <fmt/format.h>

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

PyRef text_object(const std::string& text) {
  PyRef object =
      PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!object) throw PythonError{};
  return object;
}

}  // namespace

void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() >= 0) return;
  // A missing or unfitting NumPy is the user's to fix, not a fault of the module.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
    throw PythonError{};
  const std::string reason = pending_error_text();
  PyRef message =
      text_object(fmt::format("_kestrix needs NumPy {} or a later 1.x, which could not be loaded: {}",
                              KESTRIX_NUMPY_VERSION, reason));
  PyRef name = text_object("numpy");
  PyErr_SetImportError(message.get(), name.get(), nullptr);
  throw PythonError{};
}

bool numpy_imported() {
  if (PyArray_API != nullptr) return true;
  PyRef name = text_object("numpy");
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  if (!module) throw_if_error_set();
  return static_cast<bool>(module);
}

}  // namespace kestrix::python
