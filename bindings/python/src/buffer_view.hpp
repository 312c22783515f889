#pragma once

// An object's memory held through Python's buffer protocol for as long as this lives. Only used
// with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "guard.hpp"

namespace kestrix::python {

class BufferView {
 public:
  // `flags` as PyObject_GetBuffer takes them; a refusal throws PythonError with its exception set.
  BufferView(PyObject* object, int flags) {
    if (PyObject_GetBuffer(object, &view_, flags) < 0) throw PythonError{};
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
};

}  // namespace kestrix::python
