#pragma once

// Python values and NumPy arrays to payloads: arguments of Pipeline.run. Runs with the
// interpreter lock held; every payload owns a copy of its data, so nothing of the Python
// objects is used afterwards. Failures throw PythonError with the Python exception set.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor.hpp"

namespace kestrix::python {

Payload py_to_payload(PyObject* object);

// A tensor when the object is an array of an accepted element type (float32, uint8,
// float64 taken as F32, int32); nothing for any other object, also when NumPy has not been
// imported (then nothing is loaded). An accepted array that cannot be taken (not C-contiguous)
// raises ValueError; a NumPy that cannot be loaded raises ImportError.
std::optional<Tensor> numpy_to_tensor(PyObject* object);

}  // namespace kestrix::python
