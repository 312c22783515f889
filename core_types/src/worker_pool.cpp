#include "kestrix/core_types/worker_pool.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <thread>

#include "kestrix/support/stack_guard.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrix {

namespace {

// A worker's stack: as large as the threads of the task library the pool used before, on which
// action modules have run.
constexpr std::size_t kWorkerStackSize = std::size_t{4} << 20;

// How long an idle worker looks for a new job before it sleeps, so that loops started one after
// the other (a wave's flows, then their loops) find it awake; and how long a loop's caller looks
// for its last helpers to leave before it sleeps. First a short spin, then turns given to other
// threads that have work, of which there may be more than processors.
constexpr int kSpins = 256;
constexpr int kYields = 512;

enum WorkerState : int { kStarting = 0, kRunning = 1, kNotReady = 2 };

// The pool and worker index of a worker thread; nothing for any other thread.
struct Seat {
  const WorkerPool* pool;
  std::size_t index;
};
KESTRIX_THREAD_STATE Seat t_seat{nullptr, 0};

// Whether `ready()` holds within a while of looking (see kSpins).
template <class Ready>
bool ready_soon(Ready&& ready) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (ready()) return true;
#if defined(__x86_64__)
    _mm_pause();
#endif
  }
  for (int turn = 0; turn < kYields; ++turn) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace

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

WorkerPool::WorkerPool(int threads, ThreadStart start)
    : start_(start), workers_(static_cast<std::size_t>(std::max(threads, 1) - 1)) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    workers_[i].pool = this;
    workers_[i].index = i;
  }
  jobs_.reserve(64);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    epoch_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_all();
  std::lock_guard lock(start_mutex_);
  const std::size_t started = started_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < started; ++i) join_thread(workers_[i].thread);
}

int WorkerPool::size() const noexcept {
  const int threads = static_cast<int>(started_.load(std::memory_order_acquire)) + 1;
  const int limit = limit_.load(std::memory_order_relaxed);
  return limit > 0 ? std::min(threads, limit) : threads;
}

std::size_t WorkerPool::this_thread_slot() const noexcept {
  return t_seat.pool == this ? t_seat.index : workers_.size();
}

void WorkerPool::limit(int threads) noexcept {
  limit_.store(std::max(threads, 0), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    epoch_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

void WorkerPool::start_workers() {
  if (started_.load(std::memory_order_acquire) == workers_.size()) return;
  std::lock_guard lock(start_mutex_);
  for (std::size_t i = started_.load(std::memory_order_relaxed); i < workers_.size(); ++i) {
    Worker& worker = workers_[i];
    worker.state.store(kStarting, std::memory_order_relaxed);
    auto thread = start_(worker_main, &worker, kWorkerStackSize);
    // No thread now: the loops run on those there are, and the next one tries again.
    if (!thread) return;
    worker.thread = *thread;
    worker.state.wait(kStarting, std::memory_order_acquire);
    if (worker.state.load(std::memory_order_acquire) != kRunning) {
      join_thread(worker.thread);
      return;
    }
    started_.store(i + 1, std::memory_order_release);
  }
}

void* WorkerPool::worker_main(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  // Before anything that may throw or recurse: a worker that cannot be readied ends at once, and its
  // starter goes on without it. Reading the stack's bounds (for the stack guard) takes memory too.
  const bool ready = ready_thread_for_exceptions() && remaining_stack().has_value();
  WorkerPool& pool = *worker.pool;
  const std::size_t index = worker.index;
  worker.state.store(ready ? kRunning : kNotReady, std::memory_order_release);
  worker.state.notify_all();
  if (!ready) return nullptr;
  t_seat = Seat{&pool, index};
  pool.work(index);
  return nullptr;
}

WorkerPool::Job* WorkerPool::open_job() const noexcept {
  for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
    if ((*job)->open()) return *job;
  }
  return nullptr;
}

void WorkerPool::work(std::size_t index) {
  auto left_out = [&] {
    const int limit = limit_.load(std::memory_order_relaxed);
    return limit > 0 && index + 1 >= static_cast<std::size_t>(limit);
  };
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (left_out()) {
      wake_.wait(lock, [&] { return stopping_ || !left_out(); });
      continue;
    }
    Job* job = open_job();
    if (job != nullptr) {
      job->helpers.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      job->run_ranges(index);
      lock.lock();
      // The caller may end the job as soon as it sees no helper, so this is the last touch; what
      // the ranges wrote is released to it here.
      if (job->helpers.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_all();
      continue;
    }
    const std::uint64_t seen = epoch_.load(std::memory_order_relaxed);
    lock.unlock();
    ready_soon([&] { return epoch_.load(std::memory_order_relaxed) != seen; });
    lock.lock();
    if (epoch_.load(std::memory_order_relaxed) != seen) continue;
    ++sleeping_;
    wake_.wait(lock, [&] { return epoch_.load(std::memory_order_relaxed) != seen; });
    --sleeping_;
  }
}

void WorkerPool::Job::run_ranges(std::size_t slot) {
  for (;;) {
    const std::uint64_t range = next.fetch_add(1, std::memory_order_relaxed);
    if (range >= ranges) return;
    const std::uint64_t begin = range * length;
    try {
      call(body, begin, std::min(count, begin + length), slot);
    } catch (const abi::__forced_unwind&) {
      // A thread ended by the system (pthread_exit) unwinds on; the caller's guard still waits
      // for the helpers.
      next.store(ranges, std::memory_order_relaxed);
      throw;
    } catch (...) {
      // Ranges not yet taken are skipped; the first exception is the loop's.
      next.store(ranges, std::memory_order_relaxed);
      if (!failed.exchange(true, std::memory_order_relaxed)) error = std::current_exception();
    }
  }
}

void WorkerPool::run(Job& job, std::size_t slot) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    epoch_.fetch_add(1, std::memory_order_relaxed);
    wake = sleeping_ > 0;
  }
  if (wake) wake_.notify_all();
  // The job lives in the caller's frame: it leaves the pool, and its helpers leave it, before the
  // frame goes, also when the caller unwinds.
  struct Leave {
    WorkerPool& pool;
    Job& job;
    ~Leave() {
      std::unique_lock lock(pool.mutex_);
      pool.jobs_.erase(std::find(pool.jobs_.begin(), pool.jobs_.end(), &job));
      lock.unlock();
      // No helper joins now; those inside are finishing their last ranges, usually within moments.
      auto helped = [&] { return job.helpers.load(std::memory_order_acquire) == 0; };
      if (ready_soon(helped)) return;
      lock.lock();
      pool.done_.wait(lock, helped);
    }
  };
  {
    Leave leave{*this, job};
    job.run_ranges(slot);
  }
  if (job.error) std::rethrow_exception(job.error);
}

WorkerPool& worker_pool() {
  // Never destroyed: its workers wait for jobs until the process ends.
  static WorkerPool* pool = [] {
    int threads = available_processors();
    if (const char* setting = std::getenv("KESTRIX_NUM_THREADS")) {
      if (auto requested = parse_thread_count(setting)) threads = *requested;
    }
    auto* made = new WorkerPool(threads);
    made->start_workers();
    return made;
  }();
  return *pool;
}

}  // namespace kestrix
