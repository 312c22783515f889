#pragma once

// The one translation of a PipelineError into a Python exception.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix::python {

// Io: OSError with the error's own text; Parse and Compile: ValueError; Action and
// Execution: RuntimeError; Type: TypeError; each with the error's text as its only argument.
// Sets the exception (created lazily by the interpreter) and throws PythonError.
[[noreturn]] void raise_pipeline_error(PipelineError error);

}  // namespace kestrix::python
