#include "numpy_api.hpp"

#include <fmt/format.h>

#include <string>

#include "guard.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

namespace {

// Set once NumPy is loaded; leaked on purpose, as the references it holds may not be released
// after the interpreter has gone.
const NumPy* loaded_numpy = nullptr;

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

// The pending error of loading NumPy as ImportError naming NumPy: a missing or unfitting NumPy is
// the user's to fix, not a fault of the module.
[[noreturn]] void raise_cannot_load() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
    throw PythonError{};
  const std::string reason = pending_error_text();
  PyRef message = text_object(fmt::format("_kestrix needs NumPy, which could not be loaded: {}", reason));
  PyRef name = text_object("numpy");
  PyErr_SetImportError(message.get(), name.get(), nullptr);
  throw PythonError{};
}

PyRef loaded_or_raise(PyObject* object) {
  if (object == nullptr) raise_cannot_load();
  return PyRef::steal(object);
}

PyRef dtype_named(PyObject* dtype, const char* name) {
  return loaded_or_raise(PyObject_CallFunction(dtype, "s", name));
}

}  // namespace

const NumPy& ensure_numpy() {
  if (loaded_numpy != nullptr) return *loaded_numpy;
  PyRef module = loaded_or_raise(PyImport_ImportModule("numpy"));
  PyRef ndarray = loaded_or_raise(PyObject_GetAttrString(module.get(), "ndarray"));
  if (!PyType_Check(ndarray.get())) {
    PyErr_SetString(PyExc_TypeError, "numpy.ndarray is not a type");
    raise_cannot_load();
  }
  PyRef empty = loaded_or_raise(PyObject_GetAttrString(module.get(), "empty"));
  PyRef dtype = loaded_or_raise(PyObject_GetAttrString(module.get(), "dtype"));
  PyRef float32 = dtype_named(dtype.get(), "float32");
  PyRef uint8 = dtype_named(dtype.get(), "uint8");
  PyRef float64 = dtype_named(dtype.get(), "float64");
  PyRef int32 = dtype_named(dtype.get(), "int32");
  // Loading runs Python code, in which another thread may have got there first.
  if (loaded_numpy == nullptr) {
    loaded_numpy = new NumPy{reinterpret_cast<PyTypeObject*>(ndarray.release()),
                             empty.release(),
                             float32.release(),
                             uint8.release(),
                             float64.release(),
                             int32.release()};
  }
  return *loaded_numpy;
}

bool numpy_imported() {
  if (loaded_numpy != nullptr) return true;
  PyRef name = text_object("numpy");
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  if (!module) throw_if_error_set();
  return static_cast<bool>(module);
}

}  // namespace kestrix::python
