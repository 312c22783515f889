/*
 * Builds tensors from literal values and reads them back as plain vectors. `make` copies its
 * values into a new buffer, so later changes to the vector do not reach the tensor, and it throws
 * through `value()` when the shape does not fit. `view_of` shares the source's buffer instead.
 */
#pragma once

// Small builders shared by the tensor tests.

#include <cstring>
#include <initializer_list>
#include <vector>

#include "kestrix/core_types/tensor.hpp"

namespace kestrix::testing {

inline Vec<std::uint64_t> shape_of(std::initializer_list<std::uint64_t> sizes) {
  return Vec<std::uint64_t>(sizes);
}

template <class T>
Vec<std::uint8_t> bytes_of(const std::vector<T>& values) {
  return Vec<std::uint8_t>::copy_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)));
}

// `T` is not compared with `dtype`; some tests store uint16_t values under I16.
template <class T>
Tensor make(const std::vector<T>& values, std::initializer_list<std::uint64_t> shape, DType dtype) {
  return tensor_from_bytes(bytes_of(values), shape_of(shape), dtype).value();
}

inline Tensor f32(const std::vector<float>& values, std::initializer_list<std::uint64_t> shape) {
  return make(values, shape, DType::F32);
}

// A view over an existing tensor's buffer with any offset, shape and strides.
inline Tensor view_of(const ffi::Tensor& source, std::uint64_t offset,
                      std::initializer_list<std::uint64_t> shape,
                      std::initializer_list<std::uint64_t> strides) {
  // The cloned reference keeps the buffer alive after `source` is gone. Nothing is checked here,
  // so tests can build views that overrun.
  return Tensor::from_parts(arc_clone(source.buffer), offset, Vec<std::uint64_t>(shape),
                            Vec<std::uint64_t>(strides), tensor_dtype(source));
}

template <class T>
std::vector<T> values_of(const ffi::Tensor& tensor) {
  Vec<std::uint8_t> bytes = tensor_to_contiguous(tensor);
  std::vector<T> out(bytes.size() / sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

inline std::vector<std::uint64_t> to_vector(std::span<const std::uint64_t> values) {
  return {values.begin(), values.end()};
}

}  // namespace kestrix::testing
