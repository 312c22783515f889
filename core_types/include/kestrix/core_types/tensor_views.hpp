#pragma once

// Views that share a tensor's buffer (share, slice, select, transpose) and stacking into a new
// buffer. Sources are only read; every result is a new tensor or a message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kestrix/core_types/tensor.hpp"

namespace kestrix {

// A view of the same elements with its own copy of shape and strides, sharing the buffer.
Tensor tensor_share(const ffi::Tensor& tensor);

// Elements start, start + step, ... below end along one axis. The end is clamped to the
// axis's size; a step of 0 counts as 1.
std::expected<Tensor, std::string> tensor_slice_axis(const ffi::Tensor& tensor, std::uint64_t axis,
                                                     std::uint64_t start, std::uint64_t end,
                                                     std::uint64_t step);
// One index along an axis, which disappears from the result.
std::expected<Tensor, std::string> tensor_select(const ffi::Tensor& tensor, std::uint64_t axis,
                                                 std::uint64_t index);
// The same as a view that borrows (see borrow_buffer): it must not outlive `tensor` and is made
// owned before it leaves the engine (tensor_make_owned). Selecting along axis 0 of a tensor whose
// buffer is borrowable allocates nothing and touches no reference count.
std::expected<Tensor, std::string> tensor_select_borrowed(const ffi::Tensor& tensor, std::uint64_t axis,
                                                          std::uint64_t index);
// Two axes exchanged; negative axes count from the end.
std::expected<Tensor, std::string> tensor_transpose(const ffi::Tensor& tensor, std::int64_t a,
                                                    std::int64_t b);

// Copies equal tensors (borrowed, in order) into a new tensor along a new axis inserted at
// position min(axis, rank). The copy runs on the worker pool.
std::expected<Tensor, std::string> tensor_stack(std::span<const ffi::Tensor* const> tensors,
                                                std::uint64_t axis);
std::expected<Tensor, std::string> tensor_stack(std::span<const Tensor> tensors, std::uint64_t axis);
// Where stacking reads one tensor's elements: their bytes in place, or null when they are copied
// into row-major order first; nothing when the view reaches past the end of its buffer.
std::optional<const std::uint8_t*> stack_source(const ffi::Tensor& tensor) noexcept;

}  // namespace kestrix
