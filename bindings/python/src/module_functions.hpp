#pragma once

// The module's functions, in the order the initialiser adds them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace kestrix::python {

std::span<PyMethodDef> module_functions();

}  // namespace kestrix::python
