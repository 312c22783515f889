#pragma once

// The process-wide worker pool: one oneTBB task arena, created on first use and sized by
// the logical processors, or by KESTRIX_NUM_THREADS when that holds a positive integer.

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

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

// Makes hand-offs between a caller and the pool's tasks visible to ThreadSanitizer. Debian's
// oneTBB is not built for the sanitizer, so the synchronisation inside it (spawning, waiting)
// is invisible and every result read after a wait looks like a race. Each task body acquires
// on entry and releases on exit; the caller releases before starting the work and acquires
// after it returns. In other builds the fence does nothing.
class PoolFence {
 public:
  void release() noexcept {
#if defined(__SANITIZE_THREAD__)
    epoch_.fetch_add(1, std::memory_order_release);
#endif
  }
  void acquire() noexcept {
#if defined(__SANITIZE_THREAD__)
    (void)epoch_.load(std::memory_order_acquire);
#endif
  }

 private:
#if defined(__SANITIZE_THREAD__)
  std::atomic<std::uint64_t> epoch_{0};
#endif
};

// Orders accesses to an object's own storage for ThreadSanitizer (nothing in other builds):
// release after writing it or at the end of its life, acquire before reading it or before
// building anew where another thread's object lived.
inline void release_at(const void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(address));
#else
  (void)address;
#endif
}
inline void acquire_at(const void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(address));
#else
  (void)address;
#endif
}

// `body` wrapped so that each call acquires the fence first and releases it last. oneTBB copies
// the wrapper into its task objects, another thread copies or calls it there, and task storage
// goes back to other threads, all inside the uninstrumented library. So every access to the
// wrapper's own storage is ordered through that storage (see release_at).
template <class Body>
class FencedBody {
 public:
  FencedBody(PoolFence& fence, Body& body) noexcept { assign(&fence, &body); }
  FencedBody(const FencedBody& other) noexcept {
    acquire_at(&other);
    assign(other.fence_, other.body_);
  }
  FencedBody& operator=(const FencedBody&) = delete;
  ~FencedBody() { release_at(this); }

  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    acquire_at(this);
    PoolFence& fence = *fence_;
    fence.acquire();
    struct ReleaseOnExit {
      PoolFence& fence;
      ~ReleaseOnExit() { fence.release(); }
    } release_on_exit{fence};
    return (*body_)(std::forward<Args>(args)...);
  }

 private:
  void assign(PoolFence* fence, Body* body) noexcept {
    acquire_at(this);
    fence_ = fence;
    body_ = body;
    release_at(this);
  }

  PoolFence* fence_;
  Body* body_;
};

template <class Body>
FencedBody<Body> fenced(PoolFence& fence, Body& body) noexcept {
  return FencedBody<Body>(fence, body);
}

// run_on_pool for work that spreads over the pool's tasks: `work` receives the fence to wrap its
// task bodies with (see fenced), and the caller's side of the hand-off is done here.
template <class F>
decltype(auto) run_fenced_on_pool(F&& work) {
  PoolFence fence;
  fence.release();
  struct AcquireOnExit {
    PoolFence& fence;
    ~AcquireOnExit() { fence.acquire(); }
  } acquire_on_exit{fence};
  return run_on_pool([&]() -> decltype(auto) { return work(fence); });
}

}  // namespace kestrix
