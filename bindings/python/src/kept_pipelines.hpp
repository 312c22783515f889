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
#include <string>

namespace kestrix::python {

inline constexpr std::size_t kKeptPipelines = 16;
inline constexpr std::size_t kKeptTextBytes = std::size_t{16} << 20;

// A new Pipeline object whose runs may overlap, over the kept or a new compilation of `source`.
// Raises as from_str does.
PyObject* pipeline_from_pickle(std::string source);

}  // namespace kestrix::python
