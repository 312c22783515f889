#pragma once

// The C++ type behind each element type, for the loops that read a tensor's elements (the float
// read-out of tensor.cpp and the statistics and scalar read-outs of tensor_stats.cpp): one
// dispatch, so an element type is added in one place.

#include <cstdint>
#include <cstring>

#include "kestrix/core_types/tensor.hpp"

namespace kestrix {

// One element from bytes that need not be aligned for T.
template <class T>
T load(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Calls f with a value of the element type's C++ type (std::uint8_t for U8 ... double for F64) and
// returns what it returns. A code outside the table is taken as F64: a caller that may meet one
// reads no elements of it.
template <class F>
auto with_element_type(DType dtype, F&& f) {
  switch (dtype) {
    case DType::U8:
      return f(std::uint8_t{});
    case DType::I8:
      return f(std::int8_t{});
    case DType::I16:
      return f(std::int16_t{});
    case DType::I32:
      return f(std::int32_t{});
    case DType::I64:
      return f(std::int64_t{});
    case DType::U32:
      return f(std::uint32_t{});
    case DType::U64:
      return f(std::uint64_t{});
    case DType::F32:
      return f(float{});
    case DType::F64:
      break;
  }
  return f(double{});
}

}  // namespace kestrix
