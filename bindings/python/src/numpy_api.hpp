#pragma once

// NumPy as the conversion files reach it: through its Python-level objects and Python's buffer
// protocol, never its C interface, whose binary interface changes between major releases. So the
// module builds without NumPy's headers and serves NumPy 1 and 2 alike.
//
// NumPy is loaded on first use (ensure_numpy), not at import: it is needed only when arrays are
// converted, so that texts, numbers and bytes pass without it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrix::python {

// What the conversions use of NumPy, looked up once per process (one interpreter imports the
// module) and kept for good.
struct NumPy {
  PyTypeObject* ndarray = nullptr;  // numpy.ndarray: tells arrays and makes them over a buffer
  PyObject* empty = nullptr;        // numpy.empty: makes arrays of NumPy's own memory
  // numpy.dtype of each element type taken or given
  PyObject* float32 = nullptr;
  PyObject* uint8 = nullptr;
  PyObject* float64 = nullptr;
  PyObject* int32 = nullptr;
};

// Loads NumPy once. When NumPy cannot be imported or is not usable, raises ImportError naming NumPy
// and throws PythonError. An interrupt or MemoryError while importing it stays as it is.
const NumPy& ensure_numpy();

// Whether an object can be a NumPy array at all: NumPy is loaded, or the interpreter has imported
// NumPy (no array exists before that).
bool numpy_imported();

}  // namespace kestrix::python
