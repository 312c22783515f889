#pragma once

// Pipelines made from pickles. A process pool or a cluster unpickles a task's function for every
// task (or batch), so the pipelines compiled from pickles are kept, per process, and the next
// unpickle of the same text serves the kept one without a parse, a verification or a library load,
// as long as compiling the text anew would give the same: the same search roots (the environment's
// settings and this executable's folder) and the same cache files (compiled_files.hpp). What is kept
// is bounded: the kKeptPipelines most recently used, of kKeptTextBytes of text in all; a longer
// text is compiled every time.
//
// The list is used with the interpreter lock held only and never across a compilation, which may
// release the lock in its waits; so a fork, which Python makes with the lock held, copies it whole.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "kestrix/core_types/pipeline_error.hpp"
#include "pipeline_object.hpp"

namespace kestrix::python {

inline constexpr std::size_t kKeptPipelines = 16;
inline constexpr std::size_t kKeptTextBytes = std::size_t{16} << 20;

// A new Pipeline object whose runs may overlap, over the kept or a new compilation of `source`.
// Where `source` does not compile, as where a worker lacks an action, unpickling still succeeds,
// so that a pool of processes goes on: the object compiles at its next use instead and raises what
// from_str would raise, until the text compiles (see new_uncompiled_pipeline_object).
PyObject* pipeline_from_pickle(std::string source);

// The kept or a new compilation of `source` as runnable, whose runs may overlap; or the error of
// compiling it. An interrupt raises the handler's exception.
std::expected<RunnablePipeline, PipelineError> runnable_from_pickle(
    const std::shared_ptr<const std::string>& source);

}  // namespace kestrix::python
