/*
 * Gathers the tensor results of a loop into one block of bytes, a slot per index, to be handed out
 * as a single tensor with a new leading axis. The first result fixes shape, dtype and slot size;
 * each result is then copied into its own slot, and taking the stack moves the block out. The
 * block starts uninitialized, so every index must be placed successfully before it is taken. A
 * result that fails to place leads to the refusal text instead.
 */
#include "kestrix/core_types/loop_stack.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "kestrix/core_types/tensor_views.hpp"

namespace kestrix {

namespace {

// Image and audio results give nullptr, although payload_tensor would find a tensor in them.
const ffi::Tensor* stackable_tensor(const ffi::Payload& result) noexcept {
  if (result.tag != ffi::FFI_PAYLOAD_TENSOR && result.tag != ffi::FFI_PAYLOAD_SCALAR) return nullptr;
  return payload_tensor(result);
}

}  // namespace

std::optional<LoopStack> LoopStack::shaped_by(const ffi::Payload& input, const ffi::Payload& first,
                                              std::uint64_t count) {
  const ffi::Payload& loop_input = unwrap_payload_ref(input);
  const ffi::Tensor* tensor = stackable_tensor(first);
  // A result must have one axis fewer than the loop input: for input [8, 3, 4], a [3, 4] result
  // fits and a [4] result does not.
  if (loop_input.tag != ffi::FFI_PAYLOAD_TENSOR || tensor == nullptr ||
      tensor->shape.length + 1 != loop_input.u.tensor.shape.length) {
    return std::nullopt;
  }
  const auto shape = tensor_shape(*tensor);
  const DType dtype = tensor_dtype(*tensor);
  const auto result_bytes = checked_byte_size(shape, dtype);
  if (!result_bytes) return std::nullopt;
  // Dividing keeps the product below from overflowing; empty results are excluded first, as they
  // would divide by zero.
  if (*result_bytes != 0 && count > UINT64_MAX / *result_bytes) return std::nullopt;
  // Every byte is written by the placing of its result.
  auto bytes = Vec<std::uint8_t>::uninitialized(count * *result_bytes);
  return LoopStack(Vec<std::uint64_t>::copy_of(shape), dtype, count, *result_bytes, std::move(bytes));
}

bool LoopStack::place(std::uint64_t index, const ffi::Payload& result) {
  const ffi::Tensor* tensor = stackable_tensor(result);
  if (tensor == nullptr || tensor_dtype(*tensor) != dtype_) return false;
  const auto shape = tensor_shape(*tensor);
  // The four-iterator form compares ranks too. With the dtype equal as well, the result fills
  // exactly one slot.
  if (!std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end())) return false;
  const auto source = stack_source(*tensor);
  if (!source) return false;
  // Empty results are still checked against shape and dtype before this return.
  if (result_bytes_ == 0) return true;
  // With [2, 3] results of 4-byte elements a slot is 24 bytes, so index 5 starts at byte 120. The
  // index is not checked against count_.
  std::uint8_t* place = bytes_.data() + index * result_bytes_;
  if (*source != nullptr) {
    std::memcpy(place, *source, result_bytes_);
  } else {
    // A null source means the elements cannot be copied as they lie, so they are gathered into a
    // contiguous copy first.
    const auto elements = tensor_to_contiguous(*tensor);
    std::memcpy(place, elements.data(), result_bytes_);
  }
  return true;
}

Payload LoopStack::take() && {
  auto shape = Vec<std::uint64_t>::with_capacity(shape_.size() + 1);
  shape.push_back(count_);
  shape.append(shape_.span());
  // Computed before the call below moves the shape away.
  auto strides = row_major_strides(shape.span(), dtype_);
  return Payload::tensor(
      Tensor::from_parts(share_bytes(std::move(bytes_)), 0, std::move(shape), std::move(strides), dtype_));
}

std::string LoopStack::refusal(const ffi::Payload& input, const ffi::Payload& first,
                               std::span<const UnplacedResult> unplaced) const {
  // Plain copies of the records, which restacking only reads; none of them is released here.
  std::vector<ffi::Payload> results(count_, first);
  // Placed results share the first one's shape and dtype, so copies of it fill their positions;
  // each index must be below count_.
  for (const UnplacedResult& result : unplaced) results[result.index] = *result.result;
  auto restacked = restack_payload(input, std::span<const ffi::Payload>(results));
  // A result the stack refused differs from the first in a way restacking refuses too.
  if (restacked) return "All tensors in stack must have identical shape and dtype";
  return std::move(restacked.error());
}

}  // namespace kestrix
