#pragma once

// The NumPy C interface, shared by the conversion files. Its table of functions is loaded
// on first use (ensure_numpy), not at import: NumPy is needed only when arrays are converted,
// so that texts, numbers and bytes pass without it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kestrix_numpy_api
#ifndef KESTRIX_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kestrix::python {

// Loads NumPy's C interface once. When NumPy cannot be imported, or is not one this module can
// use (NumPy 2 for a module built against NumPy 1), raises ImportError naming NumPy and throws
// PythonError. An interrupt or MemoryError while importing it stays as it is.
void ensure_numpy();

// Whether an object can be a NumPy array at all: NumPy's interface is loaded, or the interpreter
// has imported NumPy (no array exists before that).
bool numpy_imported();

}  // namespace kestrix::python
