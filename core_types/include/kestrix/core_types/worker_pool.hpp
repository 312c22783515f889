#pragma once

// The process-wide worker pool, created on first use and sized then (see pool_size_for): by
// KESTRIX_NUM_THREADS, else by OMP_NUM_THREADS, else by the processors this process may run on and
// its CPU quota.
//
// The thread that starts a parallel loop takes part in it and returns when every piece has run. The
// workers are started by such a thread; a worker that cannot be started (no memory for its stack, a
// thread limit) is no reason to fail: the loop runs on the threads there are, the caller's at least,
// and a later loop tries again. A worker readies itself for exceptions before it takes any work and
// keeps no other per-thread state, so that nothing on it ends the process for want of memory (see
// kestrix/support/os/threads.hpp).
//
// A loop is posted where idle workers look for work, with as many seats as it has pieces beyond the
// caller's first. Only that many workers join it, and only that many sleeping ones are woken. Each
// thread in a loop first takes the pieces of a stretch of its own, then helps with what others have
// left. An idle worker looks for a new loop for a while before it sleeps: about as long as a sleep
// and a wake-up cost, or as long as it has just worked when that is longer (up to a millisecond),
// both in processor time. A caller waiting for its helpers to leave looks as long as a sleep and a
// wake-up cost. Looking pauses for a few microseconds and then gives the processor to any thread
// waiting for one between looks, so that on a machine with more threads than free processors the
// looking threads do not keep the working ones away.
//
// Whether a loop gets helpers at all is the helper rule's (kestrix/core_types/helper_rule.hpp),
// judged from what loops get each way. Where loops run on their callers, a new loop wakes no worker
// and none joins it, idle workers sleep without looking, and a caller waiting for a helper to leave
// keeps its processor a few microseconds and then sleeps, giving it to no other program's busy loop
// for a whole time slice. One sleeping worker, the watcher, then wakes every ten milliseconds while
// loops are open and lets helpers into a loop whose caller waits (on a file, a sleep, another piece
// of the loop) or has taken no range for long: rows that wait still overlap, and a loop whose pieces
// wait for one another still ends.
//
// A child process made by fork has none of its parent's workers: there the process-wide pool starts
// anew, empty, and is sized and makes its workers on first use, from the child's own settings.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrix/core_types/helper_rule.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {

// The thread count a KESTRIX_NUM_THREADS or OMP_NUM_THREADS value asks for: a positive decimal
// integer; anything else (empty, zero, signs, blanks, other characters, too large, OpenMP's lists
// such as "4,2") is ignored.
std::optional<int> parse_thread_count(std::string_view text) noexcept;

// What sizes the process-wide pool, read when it is made.
struct PoolSizing {
  int processors = 1;        // that this process may run on
  std::optional<int> quota;  // its CPU quota in processors (kestrix/support/os/cpu_quota.hpp)
  std::optional<std::string_view> kestrix_num_threads;  // the settings, where set
  std::optional<std::string_view> omp_num_threads;
};

// The pool's threads: KESTRIX_NUM_THREADS where it holds a thread count; else OMP_NUM_THREADS where
// it does, the count that schedulers (Dask's and Ray's workers, joblib's processes) give each of
// their processes, though no fewer than two; else the processors, or the quota where that allows
// fewer, though no fewer than two. A setting that holds no thread count is passed over as if unset.
int pool_size_for(const PoolSizing& sizing) noexcept;

class WorkerPool {
 public:
  // `threads` counts the thread that starts a loop: threads - 1 workers, started by start_workers or
  // by the first loop. `start` makes a thread (tests hand in one that fails); `helpers` says whether
  // loops get helpers by the helper rule (tests fix the choice).
  explicit WorkerPool(int threads, ThreadStart start = start_thread,
                      HelperRule::Choice helpers = HelperRule::Choice::kByRule);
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
  // the limit. For measuring how the work scales, and for a CPU quota found after the pool was made
  // (pool_quota_search.hpp).
  void limit(int threads) noexcept;

  // Workers asleep now, and the sleeping workers that callers of loops have woken so far as they
  // posted them (helpers wake more), for tests.
  int sleeping() const noexcept { return sleeping_.load(std::memory_order_seq_cst); }
  std::uint64_t woken_by_callers() const noexcept {
    return woken_by_callers_.load(std::memory_order_relaxed);
  }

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
  // Loops posted at once; a loop started while every post is taken runs on its caller alone.
  static constexpr std::size_t kPosts = 64;
  // Runs of a posted loop at most; helpers beyond take ranges from the others' runs one at a time.
  static constexpr std::size_t kMaxRuns = 64;

  // A run of a loop's ranges, [front, back) packed as front << 32 | back, in a line of its own. Each
  // thread taking part in a loop owns one and takes ranges from its front, so that it reads and
  // writes one stretch of memory after the other without touching a line the others write; a thread
  // whose run is done takes the back half of the longest run left. Ranges leave a run only from its
  // front, to be run, or as a back half whose first range its taker runs at once, so no value of a
  // run comes back: a value read once and compared again is the one read.
  struct alignas(64) Run {
    std::atomic<std::uint64_t> span{0};
  };

  // A loop, in the frame of the thread that started it; in lines of its own, which its threads read
  // and seldom write.
  struct alignas(64) Job {
    std::uint64_t count = 0;
    std::uint64_t length = 0;  // items per range
    std::uint64_t ranges = 0;  // at most kRangesPerThread for each thread: far fewer than 2^32
    const void* body = nullptr;
    void (*call)(const void* body, std::uint64_t begin, std::uint64_t end, std::size_t slot) = nullptr;
    Run* runs = nullptr;  // the caller's first, then one per helper in the order they joined
    std::size_t run_count = 0;
    int helpers = 0;                   // seats the loop was posted with
    bool measured = false;             // its helpers add their processor time in it to `ran`
    std::atomic<bool> stopped{false};  // no range is started any more
    std::atomic<bool> failed{false};
    std::exception_ptr error;                      // written by the thread that set `failed`
    alignas(64) std::atomic<std::int64_t> ran{0};  // nanoseconds

    // Hands out the ranges [0, ranges) as `count` runs of about equal length.
    void split(Run* first, std::size_t count) noexcept;
    bool open() const noexcept;
    // The ranges not yet taken, over all runs.
    std::uint64_t ranges_left() const noexcept;
    // Runs ranges on the calling thread until none is left, its own run first (a thread past the
    // runs there are has none and only takes from others).
    void run_ranges(std::size_t slot, std::size_t own);
    std::optional<std::uint64_t> take_front(std::size_t own) noexcept;
    std::optional<std::uint64_t> take_from_others(std::size_t own) noexcept;
    void run_range(std::uint64_t range, std::size_t slot);
  };

  // Where a loop waits for helpers. A worker counts itself a visitor before it reads `job`, and the
  // caller takes the job away and waits for the visitors to leave before its frame goes, so a
  // visitor never reads a job that has ended.
  struct alignas(64) Post {
    std::atomic<Job*> job{nullptr};
    std::atomic<int> seats{0};               // how many more workers may join
    std::atomic<std::uint64_t> order{0};     // when the loop was posted: the latest is helped first
    std::atomic<std::int64_t> posted_at{0};  // steady clock, nanoseconds
    std::atomic<int> caller{0};              // the system's id of the loop's caller
    std::atomic<std::uint32_t> visitors{0};
    // A loop that runs on its caller: no worker joins it until the watcher lets them in.
    std::atomic<bool> reserved{false};
    // The clock of the caller's processor time, or -1.
    std::atomic<int> caller_clock{-1};
    // The watcher's: the ranges it last found left, and when that changed (steady clock) with the
    // caller's processor time then (-1 for not read); the caller's processor time when it last
    // looked, and when that was.
    std::atomic<std::uint64_t> ranges_seen{0};
    std::atomic<std::int64_t> progress_at{0};
    std::atomic<std::int64_t> progress_ran{-1};
    std::atomic<std::int64_t> caller_ran_seen{0};
    std::atomic<std::int64_t> looked_at{0};
  };

  // What a sleeping worker's word says (it sleeps while it is kAsleep).
  enum Wake : std::uint32_t { kAsleep = 0, kWoken = 1, kWatch = 2 };

  struct alignas(64) Worker {
    WorkerPool* pool = nullptr;
    std::size_t index = 0;
    NativeThread thread;
    std::atomic<int> state{0};  // see worker_main
    std::atomic<std::uint32_t> wake{kAsleep};
  };

  void run(Job& job, std::size_t slot);
  Post* take_post() noexcept;
  void give_back_post(Post& post) noexcept;
  // How many it woke.
  int wake_sleepers(int wanted) noexcept;
  // The latest posted loop that workers may join, or null.
  Post* latest_open_post() const noexcept;
  // A loop on its caller that workers should now join (see worth_joining), let in; or null.
  Post* reserved_post_worth_joining() noexcept;
  // Joins `post` (by default the latest open one) when it has a seat.
  bool help(std::size_t index, bool looking, Post* post = nullptr);
  bool left_out(std::size_t index) const noexcept;
  // Whether workers should join `post`, a loop on its caller: open a while and its caller waits, or
  // no range taken for long.
  bool worth_joining(Post& post) noexcept;
  // While loops run on their callers: a watcher is there and wakes every millisecond.
  void keep_watch() noexcept;
  // Sleeps as the watcher until woken; a loop worth joining that it leaves sleep to join, or null.
  Post* watch(std::size_t index) noexcept;
  // Takes this worker off the sleepers; false when a waker already has.
  bool stop_sleeping(std::size_t index) noexcept;
  // Looks for a loop to help in until this worker has spent `time` of processor time looking,
  // counted from its processor time `since`.
  bool look_for_work_for_a_while(std::size_t index, std::chrono::nanoseconds time,
                                 std::chrono::nanoseconds since);
  // Sleeps until woken; a loop it leaves sleep to join, or null.
  Post* sleep(std::size_t index) noexcept;
  void work(std::size_t index);
  static void* worker_main(void* worker);

  ThreadStart start_;
  HelperRule rule_;
  std::vector<Worker> workers_;
  std::atomic<std::size_t> started_{0};  // workers 0 to started_ - 1 run
  std::atomic<int> limit_{0};
  std::atomic<bool> stopping_{false};
  std::mutex start_mutex_;

  std::array<Post, kPosts> posts_;
  std::size_t runs_per_post_;
  std::vector<Run> runs_;                            // runs_per_post_ for each post
  alignas(64) std::atomic<std::uint64_t> taken_{0};  // bit i: posts_[i] belongs to a loop
  std::atomic<std::uint64_t> posted_{0};             // loops posted so far
  alignas(64) std::atomic<int> looking_{0};          // workers looking for work without sleeping

  std::mutex sleep_mutex_;             // guards sleepers_ and watcher_
  std::vector<std::size_t> sleepers_;  // sleeping workers, the latest asleep last, the watcher apart
  std::optional<std::size_t> watcher_;
  alignas(64) std::atomic<int> sleeping_{0};  // sleepers_ and the watcher, read without the mutex
  std::atomic<bool> watch_timed_{false};      // the watcher wakes every few milliseconds
  std::atomic<std::uint64_t> woken_by_callers_{0};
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
