#pragma once

// The module's classes as Python heap types: Tensor, Image and Audio (wrappers that say how
// an array is to be taken) and Pipeline (pipeline_object.hpp). Every type object is made on
// first use and kept for the life of the process.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrix::python {

// Fields of the wrappers. A wrapper never changes after construction.
struct TensorFields {
  PyObject* data;  // strong reference
};

struct ImageFields {
  PyObject* data;  // strong reference
  std::optional<std::string> color;
  std::optional<std::string> layout;
};

struct AudioFields {
  PyObject* data;  // strong reference
  std::uint32_t sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> layout;
};

// The type objects, made on first use. Null with a Python error set when one cannot be made.
PyTypeObject* tensor_type_or_null() noexcept;
PyTypeObject* image_type_or_null() noexcept;
PyTypeObject* audio_type_or_null() noexcept;

// The same, for use after initialisation: a type object that cannot be made prints the
// Python error and throws an InternalFault naming the class.
PyTypeObject* tensor_type();
PyTypeObject* image_type();
PyTypeObject* audio_type();

// The fields of a wrapper object, or null when the object is not of that class.
const TensorFields* as_tensor_wrapper(PyObject* object);
const ImageFields* as_image_wrapper(PyObject* object);
const AudioFields* as_audio_wrapper(PyObject* object);

// Shared by every class: the type object of `make` made once, under the interpreter lock.
PyTypeObject* type_once(PyTypeObject*& slot, PyTypeObject* (*make)()) noexcept;
// Prints the pending Python error and throws "failed to create type object for {name}".
[[noreturn]] void type_object_fault(const char* name);

}  // namespace kestrix::python
