#pragma once

// The Python class Pipeline: a compiled pipeline behind a borrow flag. `params` and the
// text form take a shared hold, `run` the exclusive hold for its whole duration (also while
// the interpreter lock is released); a conflicting use fails at once instead of waiting.
// A pipeline made by unpickling runs concurrently instead: a scheduler hands the one object it
// unpickled to all its threads, and the compiled pipeline allows it.
//
// A pipeline pickles as the text it was compiled from; unpickling compiles that text in the
// receiving process (kept_pipelines.hpp). Where it does not compile there, the object made is not
// compiled yet: each use that needs the compilation (`run`, `params`) compiles it first, raising
// what from_str raises until it compiles, and keeps it from then on.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"
#include "kestrix/pipeline/runtime/run.hpp"

namespace kestrix::python {

// What the Python object needs of a compiled pipeline.
struct RunnablePipeline {
  // Declared parameter names, in declaration order, without the '$'.
  std::vector<std::string> params;
  // Runs the pipeline: its emitted outputs by name ("" for an unnamed emit). Called with the
  // interpreter lock released, so it must never touch Python objects. The inputs are the run's own.
  std::function<std::expected<OutputMap, PipelineError>(InputSlots inputs)> run;
  // The text it was compiled from: what it pickles as. None for a pipeline not made from a text,
  // which does not pickle.
  std::shared_ptr<const std::string> source;
  // Whether `run` takes the exclusive hold or, for several runs at once, a shared one.
  enum class Runs { OneAtATime, Concurrent } runs = Runs::OneAtATime;
};

PyTypeObject* pipeline_type_or_null() noexcept;
// After initialisation: an internal fault when the type object cannot be made.
PyTypeObject* pipeline_type();

// A new Pipeline object holding the compiled pipeline, its borrow flag free.
PyObject* new_pipeline_object(RunnablePipeline pipeline);

// A new Pipeline object, made by unpickling, for `source` that did not compile in this process.
PyObject* new_uncompiled_pipeline_object(std::shared_ptr<const std::string> source);

}  // namespace kestrix::python
