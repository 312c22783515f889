#include "guard.hpp"

#include "py_ref.hpp"

namespace kestrix::python {

namespace {

// Made once and kept for the life of the process; not a module attribute.
PyObject* internal_fault_type() noexcept {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("_kestrix.InternalFault", "An internal fault of the Kestrix engine.",
                                     PyExc_BaseException, nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      return PyExc_BaseException;
    }
  }
  return type;
}

PyRef text_object(std::string_view message) noexcept {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

}  // namespace

void set_internal_fault(std::string_view message) noexcept {
  PyObject* type = internal_fault_type();
  PyRef text = text_object(message);
  if (!text) return;  // the decoder's own error (MemoryError) stays set
  PyErr_SetObject(type, text.get());
}

void raise(PyObject* type, std::string_view message) {
  PyRef text = text_object(message);
  if (text) PyErr_SetObject(type, text.get());
  throw PythonError{};
}

}  // namespace kestrix::python
