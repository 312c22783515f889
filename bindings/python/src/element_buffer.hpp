#pragma once

// A Python object that owns a run's element bytes and lends them through the buffer protocol:
// the base object of a NumPy array made over them, which keeps them alive as long as the array.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "kestrix/core_types/ffi_containers.hpp"
#include "py_ref.hpp"

namespace kestrix::python {

// A new object owning `bytes`, which it lends writable. NumPy takes the null address of empty
// bytes for no buffer at all: give it none.
PyRef element_buffer(Vec<std::uint8_t> bytes);

}  // namespace kestrix::python
