#pragma once

// The results of a long 'each' loop over a Tensor, stacked while the loop runs. Each result that
// has the first result's element type and shape is copied into its place in the stacked tensor
// as soon as it is made, so that the thread that made it can release it at once, while it is
// still in that thread's cache, instead of keeping every result to the end. Any other result
// cannot be stacked with the first; the loop then fails with restack_payload's message for the
// whole list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kestrix/core_types/payload.hpp"

namespace kestrix {

// A result the stack did not take, at its index.
struct UnplacedResult {
  std::uint64_t index;
  const ffi::Payload* result;
};

class LoopStack {
 public:
  // A stack of `count` results shaped like `first`, or nothing when these results can only be
  // restacked at the end: the input (seen through its WithArgs layers) is not a Tensor, `first`
  // is not a Tensor or Scalar one rank below it, or the stacked size does not fit in 64 bits.
  static std::optional<LoopStack> shaped_by(const ffi::Payload& input, const ffi::Payload& first,
                                            std::uint64_t count);

  // Copies `result` into place `index`. False, with nothing written, when it cannot be stacked
  // with the first result: another variant, element type or shape, or elements past the end of
  // its buffer. Many threads may place results at once, each at its own indices.
  bool place(std::uint64_t index, const ffi::Payload& result);

  // The stacked payload, once every index holds a placed result.
  Payload take() &&;

  // restack_payload's error for the loop's results, when `unplaced` lists those the stack did not
  // take: `first`, which it did take, stands in for every placed result.
  std::string refusal(const ffi::Payload& input, const ffi::Payload& first,
                      std::span<const UnplacedResult> unplaced) const;

 private:
  LoopStack(Vec<std::uint64_t> shape, DType dtype, std::uint64_t count, std::uint64_t result_bytes,
            Vec<std::uint8_t> bytes)
      : shape_(std::move(shape)),
        dtype_(dtype),
        count_(count),
        result_bytes_(result_bytes),
        bytes_(std::move(bytes)) {}

  Vec<std::uint64_t> shape_;  // of one result
  DType dtype_;
  std::uint64_t count_;
  std::uint64_t result_bytes_;
  Vec<std::uint8_t> bytes_;
};

}  // namespace kestrix
