#include "kestrix/core_types/worker_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cstdlib>
#include <limits>

namespace kestrix {

std::optional<int> parse_thread_count(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  // Far above any real machine; larger values are treated as malformed.
  constexpr long kMaxThreads = 4096;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMaxThreads) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

tbb::task_arena& worker_pool() {
  static tbb::task_arena arena = [] {
    int threads = tbb::info::default_concurrency();
    if (const char* setting = std::getenv("KESTRIX_NUM_THREADS")) {
      if (auto requested = parse_thread_count(setting)) threads = *requested;
    }
    // oneTBB caps its workers at the processor count unless told otherwise.
    if (threads > tbb::info::default_concurrency()) {
      static tbb::global_control allow(tbb::global_control::max_allowed_parallelism,
                                       static_cast<std::size_t>(threads));
    }
    return tbb::task_arena(threads);
  }();
  return arena;
}

}  // namespace kestrix
