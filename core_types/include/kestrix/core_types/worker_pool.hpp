#pragma once

// The process-wide worker pool: one oneTBB task arena, created on first use and sized by
// the logical processors, or by KESTRIX_NUM_THREADS when that holds a positive integer.

#include <oneapi/tbb/task_arena.h>

#include <optional>
#include <string_view>
#include <utility>

namespace kestrix {

// The thread count a KESTRIX_NUM_THREADS value asks for: a positive decimal integer;
// anything else (empty, zero, signs, blanks, other characters, too large) is ignored.
std::optional<int> parse_thread_count(std::string_view text) noexcept;

tbb::task_arena& worker_pool();

inline int worker_pool_size() {
  return worker_pool().max_concurrency();
}

// Runs `work` inside the pool and returns its result; a caller that is one of the pool's
// workers runs it directly and takes part in any parallel loop inside.
template <class F>
decltype(auto) run_on_pool(F&& work) {
  return worker_pool().execute(std::forward<F>(work));
}

}  // namespace kestrix
