#pragma once

// Passes over long lists (an 'each' loop's results, the tensors of a stack) spread over the pool,
// so that the loop's own parallel work is not followed by a serial pass of the same length.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "kestrix/core_types/worker_pool.hpp"

namespace kestrix {

// Below this many items a pass runs on the calling thread: handing it out costs more.
inline constexpr std::uint64_t kParallelPassItems = 4096;

// Calls body(begin, end) over blocks covering [0, count), in parallel for long ranges.
template <class Body>
void for_each_block(std::uint64_t count, Body&& body) {
  if (count < kParallelPassItems) {
    body(std::uint64_t{0}, count);
    return;
  }
  parallel_for(count, kParallelPassItems / 4, body);
}

// The least index in [0, count) for which fails(i) holds, as a serial scan would find it.
template <class Fails>
std::optional<std::uint64_t> first_failing(std::uint64_t count, Fails&& fails) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // Written only on a failure, so the workers share no line while the items pass.
  std::atomic<std::uint64_t> first{kNone};
  for_each_block(count, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) {
      if (i >= first.load(std::memory_order_relaxed)) return;
      if (!fails(i)) continue;
      std::uint64_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  const std::uint64_t found = first.load(std::memory_order_relaxed);
  if (found == kNone) return std::nullopt;
  return found;
}

}  // namespace kestrix
