#pragma once

// Tensors: strided views over one shared, reference-counted byte buffer, in the fixed
// layout of ffi::Tensor. Read operations take the record itself (`const ffi::Tensor&`), so
// they work on tensors owned by a `Tensor`, borrowed from a payload, or received from a
// module; `Tensor` converts to it implicitly.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/ffi.h"

namespace kestrix {

enum class DType : std::uint8_t {
  U8 = 0,
  I8 = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  U32 = 5,
  U64 = 6,
  F32 = 7,
  F64 = 8
};

inline constexpr DType kAllDTypes[] = {DType::U8,  DType::I8,  DType::I16, DType::I32, DType::I64,
                                       DType::U32, DType::U64, DType::F32, DType::F64};

// Size in bytes of one element.
std::uint64_t dtype_size(DType dtype) noexcept;
// "U8", "I8", ... exactly.
std::string_view dtype_name(DType dtype) noexcept;
// True for the codes 0 to 8.
constexpr bool is_dtype_code(std::uint8_t code) noexcept {
  return code < ffi::FFI_DTYPE_COUNT;
}

// An owned tensor. Move-only; releasing it gives up its holder of the buffer and its shape
// and strides, each through its own table.
// A record that holds nothing (what a moved-from tensor holds); releasing it does nothing.
inline ffi::Tensor tensor_empty_record() noexcept {
  ffi::Tensor raw;
  std::memset(&raw, 0, sizeof raw);
  raw.shape.data = reinterpret_cast<void*>(8);
  raw.strides.data = reinterpret_cast<void*>(8);
  return raw;
}

// Releases a tensor record: its buffer holder, shape and strides, each through its table.
void tensor_destroy(ffi::Tensor& tensor) noexcept;

class Tensor {
 public:
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&& other) noexcept : raw_(other.raw_) { other.raw_ = tensor_empty_record(); }
  Tensor& operator=(Tensor&& other) noexcept {
    if (this != &other) {
      tensor_destroy(raw_);
      raw_ = other.raw_;
      other.raw_ = tensor_empty_record();
    }
    return *this;
  }
  ~Tensor() {
    if (raw_.buffer.table != nullptr || raw_.shape.table != nullptr || raw_.strides.table != nullptr)
      tensor_destroy(raw_);
  }

  // Takes over a record that already holds the invariants: one the engine built, or one
  // that passed validate_tensor.
  static Tensor adopt(ffi::Tensor raw) noexcept { return Tensor(raw); }
  // Takes over a record from outside the engine; a broken one is released and refused.
  static std::expected<Tensor, std::string> adopt_checked(ffi::Tensor raw);
  // Builds a tensor over a shared buffer holder (taken over).
  static Tensor from_parts(ffi::FfiArc buffer, std::uint64_t offset, Vec<std::uint64_t> shape,
                           Vec<std::uint64_t> strides, DType dtype) noexcept;

  // Hands the record over; this object is left empty.
  ffi::Tensor release() && noexcept {
    ffi::Tensor raw = raw_;
    raw_ = tensor_empty_record();
    return raw;
  }

  const ffi::Tensor& raw() const noexcept { return raw_; }
  operator const ffi::Tensor&() const noexcept { return raw_; }

  DType dtype() const noexcept { return static_cast<DType>(raw_.dtype); }
  std::uint64_t offset() const noexcept { return raw_.offset; }
  std::uint64_t rank() const noexcept { return raw_.shape.length; }
  std::span<const std::uint64_t> shape() const noexcept;
  std::span<const std::uint64_t> strides() const noexcept;

 private:
  explicit Tensor(ffi::Tensor raw) noexcept : raw_(raw) {}
  ffi::Tensor raw_;
};

// Replaces the borrowed parts of a record (see borrow_buffer) with parts of its own: a real
// holder of the buffer and its own shape and strides. Other records are left as they are. On
// std::bad_alloc the record is left as it was.
void tensor_make_owned(ffi::Tensor& tensor);

// Read access to a record.
std::span<const std::uint64_t> tensor_shape(const ffi::Tensor& tensor) noexcept;
std::span<const std::uint64_t> tensor_strides(const ffi::Tensor& tensor) noexcept;
inline DType tensor_dtype(const ffi::Tensor& tensor) noexcept {
  return static_cast<DType>(tensor.dtype);
}
// The whole shared buffer.
std::span<const std::uint8_t> tensor_buffer(const ffi::Tensor& tensor) noexcept;

// Product of the shape (1 for rank 0), in wrapping 64-bit arithmetic.
std::uint64_t element_count(std::span<const std::uint64_t> shape) noexcept;
// Element count and byte size, or none when either does not fit in 64 bits.
std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> shape) noexcept;
std::optional<std::uint64_t> checked_byte_size(std::span<const std::uint64_t> shape, DType dtype) noexcept;
inline std::uint64_t tensor_element_count(const ffi::Tensor& tensor) noexcept {
  return element_count(tensor_shape(tensor));
}
inline std::uint64_t tensor_byte_size(const ffi::Tensor& tensor) noexcept {
  return tensor_element_count(tensor) * dtype_size(tensor_dtype(tensor));
}

// "[2, 3]", "[]" for rank 0.
std::string format_shape(std::span<const std::uint64_t> shape);

Vec<std::uint64_t> row_major_strides(std::span<const std::uint64_t> shape, DType dtype);

// Checks a tensor that comes from outside the engine before anything reads it: element
// type in range, shape and strides of equal rank, sizes without 64-bit overflow and every
// reachable element inside the buffer.
std::expected<void, std::string> validate_tensor(const ffi::Tensor& tensor);

// Constructors: each takes over its inputs and releases them when it fails.
std::expected<Tensor, std::string> tensor_from_vec(Vec<std::int32_t> values, Vec<std::uint64_t> shape);
std::expected<Tensor, std::string> tensor_from_bytes(Vec<std::uint8_t> bytes, Vec<std::uint64_t> shape,
                                                     DType dtype);
std::expected<Tensor, std::string> tensor_from_slice(std::span<const float> values, Vec<std::uint64_t> shape);

bool tensor_is_contiguous(const ffi::Tensor& tensor) noexcept;
// True when the tensor is contiguous and offset plus its byte size lies inside the buffer:
// then its elements can be read in place.
bool tensor_is_readable_in_place(const ffi::Tensor& tensor) noexcept;
// True when every element of the view lies inside the buffer (always true for an empty view).
bool tensor_fits_buffer(const ffi::Tensor& tensor) noexcept;
// The elements in row-major order; elements that would lie past the buffer are left out.
Vec<std::uint8_t> tensor_to_contiguous(const ffi::Tensor& tensor);
std::vector<float> tensor_to_f32_vec(const ffi::Tensor& tensor);
// A borrowed view of the elements as I32, when the tensor is I32, readable in place and
// its first element 4-byte aligned.
std::optional<std::span<const std::int32_t>> tensor_as_i32_slice(const ffi::Tensor& tensor) noexcept;

// The bytes of the elements in row-major order: read in place when possible, else copied
// into `scratch`. The span stays valid as long as the tensor and `scratch` do.
std::span<const std::uint8_t> tensor_row_major_bytes(const ffi::Tensor& tensor, Vec<std::uint8_t>& scratch);

}  // namespace kestrix
