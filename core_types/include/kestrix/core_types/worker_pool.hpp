#pragma once

// The process-wide worker pool, created on first use and sized by the processors this process may
// run on, or by KESTRIX_NUM_THREADS when that holds a positive integer.
//
// The thread that starts a parallel loop takes part in it and returns when every piece has run. The
// workers are started by such a thread; a worker that cannot be started (no memory for its stack, a
// thread limit) is no reason to fail: the loop runs on the threads there are, the caller's at least,
// and a later loop tries again. A worker readies itself for exceptions before it takes any work and
// keeps no other per-thread state, so that nothing on it ends the process for want of memory (see
// kestrix/support/os/threads.hpp).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrix/support/os/threads.hpp"

namespace kestrix {

// The thread count a KESTRIX_NUM_THREADS value asks for: a positive decimal integer;
// anything else (empty, zero, signs, blanks, other characters, too large) is ignored.
std::optional<int> parse_thread_count(std::string_view text) noexcept;

class WorkerPool {
 public:
  // `threads` counts the thread that starts a loop: threads - 1 workers, started by start_workers or
  // by the first loop. `start` makes a thread (tests hand in one that fails).
  explicit WorkerPool(int threads, ThreadStart start = start_thread);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads that take part in a loop now: the started workers within the limit, and the caller.
  int size() const noexcept;

  // One slot per worker the pool may have, and a last one for any other thread: per-thread state of
  // one loop lives in an array of slots() entries, indexed by this_thread_slot(). Only the thread
  // that starts a loop uses the last slot during it.
  std::size_t slots() const noexcept { return workers_.size() + 1; }
  std::size_t this_thread_slot() const noexcept;

  // Starts the workers not running yet, until one cannot be made; loops started from a thread
  // outside the pool do this too.
  void start_workers();

  // At most `threads` threads (the caller included) take part in loops started from now on; 0 lifts
  // the limit. For measuring how the work scales.
  void limit(int threads) noexcept;

  // Calls body(begin, end, slot) over consecutive ranges covering [0, count), each of at least
  // `grain` items (the last may hold fewer), on the pool's threads with the calling thread's
  // `slot` (see this_thread_slot). Returns when every range has run. An exception thrown by a range
  // stops the ranges not yet started and is rethrown here once the started ones have ended.
  template <class Body>
  void for_each_range(std::uint64_t count, std::uint64_t grain, Body&& body) {
    if (count == 0) return;
    const std::size_t slot = this_thread_slot();
    if (slot == workers_.size()) start_workers();
    const std::uint64_t ranges_wanted = static_cast<std::uint64_t>(size()) * kRangesPerThread;
    const std::uint64_t length =
        std::max<std::uint64_t>({grain, 1, (count + ranges_wanted - 1) / ranges_wanted});
    if (length >= count) return body(std::uint64_t{0}, count, slot);
    Job job;
    job.count = count;
    job.length = length;
    job.ranges = (count + length - 1) / length;
    job.body = &body;
    job.call = [](const void* erased, std::uint64_t begin, std::uint64_t end, std::size_t in_slot) {
      (*static_cast<std::remove_reference_t<Body>*>(const_cast<void*>(erased)))(begin, end, in_slot);
    };
    run(job, slot);
  }

 private:
  // Ranges per taking-part thread: enough for threads that finish early to take over the rest.
  static constexpr std::uint64_t kRangesPerThread = 32;

  struct Job {
    std::uint64_t count = 0;
    std::uint64_t length = 0;  // items per range
    std::uint64_t ranges = 0;
    const void* body = nullptr;
    void (*call)(const void* body, std::uint64_t begin, std::uint64_t end, std::size_t slot) = nullptr;
    std::atomic<std::uint64_t> next{0};  // the next range to take; one addition per range
    std::atomic<int> helpers{0};         // workers inside; changed under the pool's mutex
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // written by the thread that set `failed`

    bool open() const noexcept { return next.load(std::memory_order_relaxed) < ranges; }
    void run_ranges(std::size_t slot);
  };

  struct Worker {
    WorkerPool* pool = nullptr;
    std::size_t index = 0;
    NativeThread thread;
    std::atomic<int> state{0};  // see worker_main
  };

  void run(Job& job, std::size_t slot);
  Job* open_job() const noexcept;
  void work(std::size_t index);
  static void* worker_main(void* worker);

  ThreadStart start_;
  std::vector<Worker> workers_;
  std::atomic<std::size_t> started_{0};  // workers 0 to started_ - 1 run
  std::atomic<int> limit_{0};
  std::mutex start_mutex_;

  std::mutex mutex_;                     // guards the fields below
  std::condition_variable wake_;         // workers wait here for a job
  std::condition_variable done_;         // a loop's caller waits here for its helpers to leave
  std::vector<Job*> jobs_;               // loops running now, latest last
  std::atomic<std::uint64_t> epoch_{0};  // changes when a job comes, the limit changes or the pool stops
  int sleeping_ = 0;
  bool stopping_ = false;
};

// The process-wide pool, its workers started when it is made.
WorkerPool& worker_pool();

inline int worker_pool_size() {
  return worker_pool().size();
}

// body(begin, end) over ranges of at least `grain` items covering [0, count), on the process-wide
// pool (see WorkerPool::for_each_range).
template <class Body>
void parallel_for(std::uint64_t count, std::uint64_t grain, Body&& body) {
  worker_pool().for_each_range(
      count, grain, [&](std::uint64_t begin, std::uint64_t end, std::size_t) { body(begin, end); });
}

// The fold of piece(begin, end) over ranges of at least `grain` items covering [0, count), partial
// results joined by `combine`, on the process-wide pool. Each thread folds the ranges it takes into
// its own partial result, so the order of the joins is not fixed.
template <class R, class Piece, class Combine>
R parallel_reduce(std::uint64_t count, std::uint64_t grain, R identity, Piece&& piece, Combine&& combine) {
  WorkerPool& pool = worker_pool();
  struct alignas(64) Partial {
    std::optional<R> value;
  };
  std::vector<Partial> partials(pool.slots());
  pool.for_each_range(count, grain, [&](std::uint64_t begin, std::uint64_t end, std::size_t slot) {
    std::optional<R>& partial = partials[slot].value;
    R value = piece(begin, end);
    partial = partial ? combine(*partial, value) : value;
  });
  R result = identity;
  for (const Partial& partial : partials) {
    if (partial.value) result = combine(result, *partial.value);
  }
  return result;
}

}  // namespace kestrix
