#pragma once

// The first error of a group of parallel tasks (a wave's flows, a loop's iterations): the first one
// recorded is kept, later ones are dropped, and tasks that have not started yet see `failed()` and skip.

#include <atomic>
#include <mutex>
#include <optional>

#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix {

class FirstError {
 public:
  void record(PipelineError error) {
    std::unique_lock guard(mutex_, std::try_to_lock);
    // Another task is recording its error right now: that one wins.
    if (!guard.owns_lock() || error_) return;
    error_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }

  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // Read once every task has finished.
  std::optional<PipelineError> take() {
    std::lock_guard guard(mutex_);
    return std::move(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<PipelineError> error_;
};

}  // namespace kestrix
