#pragma once

// Payloads to Python values: the outputs of a run. Runs with the interpreter lock held.
// Failures throw PythonError with the Python exception set.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kestrix/core_types/payload.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

// A new Python object for the payload; an Error payload (also inside a Composite) raises
// RuntimeError with its message.
PyRef payload_to_py(const ffi::Payload& payload);

// U8, I32 and F32 tensors as new NumPy arrays of their shape in row-major order; every other
// element type as bytes of the row-major elements.
PyRef tensor_to_numpy(const ffi::Tensor& tensor);

}  // namespace kestrix::python
