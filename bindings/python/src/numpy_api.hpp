#pragma once

// The NumPy C interface, shared by the conversion files. Its table of functions is loaded
// on first use (ensure_numpy), not at import: NumPy is needed only when values are converted.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kestrix_numpy_api
#ifndef KESTRIX_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kestrix::python {

// Loads NumPy's C interface once. When it cannot be loaded this is an internal fault
// (InternalFault carrying the reason).
void ensure_numpy();

}  // namespace kestrix::python
