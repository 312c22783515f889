#pragma once

// The module's functions, in the order the initialiser adds them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "kestrix/support/interrupt.hpp"

namespace kestrix::python {

std::span<PyMethodDef> module_functions();

// The interrupt check of every call of the module: runs the interpreter's signal handlers (the lock
// is held) and says true when one raised, leaving its exception (KeyboardInterrupt) set.
bool python_signal_raised();

// run_cli's work on its argument `args` (a sequence of str), with `check` as the command's interrupt
// check: run_cli gives python_signal_raised, the test hooks a check that wraps it.
PyObject* run_command_line(PyObject* args, InterruptCheck check);

}  // namespace kestrix::python
