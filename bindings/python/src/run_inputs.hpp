#pragma once

// How the arguments of Pipeline.run reach the declared parameters: positional arguments in
// declaration order; a keyword that names a parameter (without the '$') binds to it; other
// keywords fill the parameters still unbound, in declaration order, in the order of the call.
// Whatever finds no parameter follows as surplus, which the run ignores (a pipeline without
// parameters takes its first input as `input`).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "kestrix/pipeline/runtime/run.hpp"

namespace kestrix::python {

// The converted arguments in their slots. A keyword naming a parameter that a positional argument
// already bound: TypeError, before any argument is converted; a conversion error: that exception.
InputSlots read_run_inputs(const std::vector<std::string>& params, PyObject* args, PyObject* kwargs);

}  // namespace kestrix::python
