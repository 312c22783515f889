#include "kestrix/core_types/worker_pool.hpp"

#include <cxxabi.h>

#include <bit>
#include <chrono>
#include <cstdlib>

#include "kestrix/core_types/pool_quota_search.hpp"
#include "kestrix/support/os/cpu_quota.hpp"
#include "kestrix/support/stack_guard.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrix {

namespace {

// A worker's stack: as large as the threads of the task library the pool used before, on which
// action modules have run.
constexpr std::size_t kWorkerStackSize = std::size_t{4} << 20;

// How long an idle worker looks for a new loop before it sleeps, and how long a loop's caller looks
// for its last helpers to leave before it sleeps: about what a sleep and a wake-up cost together,
// so looking never burns much more than it can save. Loops started one after the other (a wave's
// flows, then their loops; one small run after another) find the workers awake.
//
// Looking is measured in the looking thread's processor time, as is work: on a machine with more
// threads than free processors a look lasts longer but costs no more, and the thread stays awake,
// where waking it would cost a system call on the loop's caller each time.
constexpr std::chrono::microseconds kLookingTime{50};
// A worker that has just worked longer looks longer, as long as it worked: loops that follow each
// other with less time between them than they take (a run's waves, with the work between them on
// one thread; passes over tensors) find it awake, and its looking never costs more than the work
// it did. A body that waits (on a file, a socket, a sleep) takes no processor time, so it is no
// reason to look long. Never longer than this.
constexpr std::chrono::microseconds kLongestLook{1000};
// Looks that only pause, a few microseconds; after them each look first gives the processor to any
// thread waiting for one. Where there are more threads than free processors (other processes,
// more workers than processors), a looking thread that holds its processor keeps away the very
// thread it waits for: a helper with a range still to run, a loop's caller, another process's work.
// On an idle machine giving it away returns at once.
constexpr int kPausingLooks = 4;
constexpr int kPausesPerLook = 32;

// While loops run on their callers: how often the watcher looks, and how long a loop runs before
// workers join it if its caller waits. Each of its wake-ups asks a processor of the machine the rule
// found crowded, so that it wakes seldom; a loop whose rows wait is held up that long once, as the
// rule then turns plain.
constexpr std::chrono::milliseconds kWatchInterval{10};
// A loop on its caller whose caller has run this long without taking a range gets helpers: its
// pieces may be waiting for one another without sleeping.
constexpr std::chrono::milliseconds kNoProgress{50};
// How often the watcher reads how much of the machine's processor time went idle (the system counts
// it in ticks of ten milliseconds) and how many of its tasks run.
constexpr std::chrono::milliseconds kIdleReading{50};

constexpr std::int64_t ns_of(std::chrono::nanoseconds time) noexcept {
  return time.count();
}

enum WorkerState : int { kStarting = 0, kRunning = 1, kNotReady = 2 };

std::int64_t steady_now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pool and worker index of a worker thread; nothing for any other thread.
struct Seat {
  const WorkerPool* pool;
  std::size_t index;
};
KESTRIX_THREAD_STATE Seat t_seat{nullptr, 0};

void pause() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// Whether `ready()` holds within a burst of pauses.
template <class Ready>
bool ready_within_pauses(Ready& ready) {
  for (int i = 0; i < kPausesPerLook; ++i) {
    if (ready()) return true;
    pause();
  }
  return false;
}

// Whether `ready()` holds within the looks that only pause, keeping the processor.
template <class Ready>
bool ready_while_pausing(Ready& ready) {
  for (int look = 0; look < kPausingLooks; ++look) {
    if (ready_within_pauses(ready)) return true;
  }
  return false;
}

// Whether `ready()` holds before this thread has spent `time` of processor time looking, counted
// from `since`: its processor time when it began to look, read here when not given.
template <class Ready>
bool ready_soon(Ready&& ready, std::chrono::nanoseconds time = kLookingTime,
                std::optional<std::chrono::nanoseconds> since = std::nullopt) {
  if (ready_while_pausing(ready)) return true;
  const auto start = since ? *since : thread_processor_time();
  // A thread's processor time never runs faster than the wall clock, which is far cheaper to read:
  // the processor time is read only once the wall clock says the time may be spent.
  auto read_at = std::chrono::steady_clock::now() + time;
  for (;;) {
    give_processor_away();
    if (ready_within_pauses(ready)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < read_at) continue;
    const auto spent = thread_processor_time() - start;
    if (spent >= time) return ready();
    read_at = now + (time - spent);
  }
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

int pool_size_for(const PoolSizing& sizing) noexcept {
  if (sizing.kestrix_num_threads) {
    if (const std::optional<int> requested = parse_thread_count(*sizing.kestrix_num_threads))
      return *requested;
  }
  // A scheduler's count (Dask and Ray give each worker one) keeps two threads, as a quota does below:
  // rows that wait for one another would never meet on one.
  if (sizing.omp_num_threads) {
    if (const std::optional<int> requested = parse_thread_count(*sizing.omp_num_threads))
      return std::max(*requested, 2);
  }
  // Threads beyond the CPU quota would only be throttled; but rows that wait for one another need
  // threads of their own to meet, so a quota of a processor or less still leaves two (as Go does).
  if (sizing.quota) return std::min(sizing.processors, std::max(*sizing.quota, 2));
  return sizing.processors;
}

WorkerPool::WorkerPool(int threads, ThreadStart start, HelperRule::Choice helpers)
    : start_(start), rule_(helpers), workers_(static_cast<std::size_t>(std::max(threads, 1) - 1)) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    workers_[i].pool = this;
    workers_[i].index = i;
  }
  // Sleeping never allocates.
  sleepers_.reserve(workers_.size());
  runs_per_post_ = std::min(workers_.size() + 1, kMaxRuns);
  runs_ = std::vector<Run>(kPosts * runs_per_post_);
}

WorkerPool::~WorkerPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  wake_sleepers(static_cast<int>(workers_.size()));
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
  limit_.store(std::max(threads, 0), std::memory_order_seq_cst);
  // Workers left out sleep; those let in again must be awake to join.
  wake_sleepers(static_cast<int>(workers_.size()));
}

bool WorkerPool::left_out(std::size_t index) const noexcept {
  const int limit = limit_.load(std::memory_order_relaxed);
  return limit > 0 && index + 1 >= static_cast<std::size_t>(limit);
}

void WorkerPool::start_workers() {
  if (started_.load(std::memory_order_acquire) == workers_.size()) return;
  std::lock_guard lock(start_mutex_);
  // Workers the limit leaves out are started once it lets them in.
  for (std::size_t i = started_.load(std::memory_order_relaxed); i < workers_.size() && !left_out(i); ++i) {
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

WorkerPool::Post* WorkerPool::take_post() noexcept {
  std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  for (;;) {
    if (taken == ~std::uint64_t{0}) return nullptr;
    const auto free = static_cast<std::size_t>(std::countr_one(taken));
    const std::uint64_t bit = std::uint64_t{1} << free;
    if (taken_.compare_exchange_weak(taken, taken | bit, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
      return &posts_[free];
    }
  }
}

void WorkerPool::give_back_post(Post& post) noexcept {
  const auto index = static_cast<std::size_t>(&post - posts_.data());
  taken_.fetch_and(~(std::uint64_t{1} << index), std::memory_order_release);
}

WorkerPool::Post* WorkerPool::latest_open_post() const noexcept {
  // Only a hint: the visitor's count decides (see help).
  Post* latest = nullptr;
  std::uint64_t latest_order = 0;
  for (std::uint64_t taken = taken_.load(std::memory_order_seq_cst); taken != 0; taken &= taken - 1) {
    const Post& post = posts_[static_cast<std::size_t>(std::countr_zero(taken))];
    // The job itself is not read here: only a visitor may (see help).
    if (post.seats.load(std::memory_order_relaxed) <= 0 || post.reserved.load(std::memory_order_relaxed))
      continue;
    if (post.job.load(std::memory_order_seq_cst) == nullptr) continue;
    const std::uint64_t order = post.order.load(std::memory_order_relaxed);
    if (latest == nullptr || order > latest_order) {
      latest = const_cast<Post*>(&post);
      latest_order = order;
    }
  }
  return latest;
}

WorkerPool::Post* WorkerPool::reserved_post_worth_joining() noexcept {
  for (std::uint64_t taken = taken_.load(std::memory_order_seq_cst); taken != 0; taken &= taken - 1) {
    Post& post = posts_[static_cast<std::size_t>(std::countr_zero(taken))];
    if (post.seats.load(std::memory_order_relaxed) <= 0 || !post.reserved.load(std::memory_order_relaxed))
      continue;
    if (post.job.load(std::memory_order_seq_cst) == nullptr) continue;
    if (worth_joining(post)) {
      post.reserved.store(false, std::memory_order_seq_cst);
      rule_.record_rescue(steady_now());
      return &post;
    }
  }
  return nullptr;
}

bool WorkerPool::help(std::size_t index, bool looking, Post* post) {
  if (post == nullptr) post = latest_open_post();
  if (post == nullptr) return false;
  bool helped = false;
  post->visitors.fetch_add(1, std::memory_order_seq_cst);
  // Read after counting in: the caller takes the job away before it waits for the visitors.
  Job* job = post->job.load(std::memory_order_seq_cst);
  if (job != nullptr && job->open()) {
    int seats = post->seats.load(std::memory_order_relaxed);
    while (seats > 0 && !post->seats.compare_exchange_weak(seats, seats - 1, std::memory_order_relaxed)) {
    }
    if (seats > 0) {
      // The first to join owns the run after the caller's.
      const auto own = static_cast<std::size_t>(job->helpers - seats + 1);
      // Wakes are passed on, two by each woken worker, so that the caller pays for one at most and
      // a loop with seats for all reaches them in a few wake-ups' time: a wake-up can cost tens of
      // microseconds, on a virtual machine most.
      const int others_looking = looking_.load(std::memory_order_seq_cst) - (looking ? 1 : 0);
      if (seats > 1) wake_sleepers(std::min(seats - 1 - others_looking, 2));
      const auto before = job->measured ? thread_processor_time() : std::chrono::nanoseconds{};
      job->run_ranges(index, own);
      if (job->measured)
        job->ran.fetch_add((thread_processor_time() - before).count(), std::memory_order_relaxed);
      helped = true;
    }
  }
  // The last touch of the post's loop; what the ranges wrote is released to its caller here.
  if (post->visitors.fetch_sub(1, std::memory_order_release) == 1) post->visitors.notify_all();
  return helped;
}

bool WorkerPool::look_for_work_for_a_while(std::size_t index, std::chrono::nanoseconds time,
                                           std::chrono::nanoseconds since) {
  looking_.fetch_add(1, std::memory_order_seq_cst);
  std::uint64_t seen = posted_.load(std::memory_order_acquire);
  bool helped = false;
  // A loop this worker finds no seat in does not make it look longer: the time counts from when it
  // last worked.
  ready_soon(
      [&] {
        if (stopping_.load(std::memory_order_relaxed)) return true;
        const std::uint64_t now = posted_.load(std::memory_order_acquire);
        if (now == seen) return false;
        seen = now;
        helped = !left_out(index) && help(index, true);
        return helped;
      },
      time, since);
  looking_.fetch_sub(1, std::memory_order_seq_cst);
  return helped;
}

bool WorkerPool::worth_joining(Post& post) noexcept {
  const std::int64_t now = steady_now();
  if (now - post.posted_at.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kWatchInterval).count())
    return false;
  // The job is read as a visitor (see help).
  std::optional<std::uint64_t> left;
  post.visitors.fetch_add(1, std::memory_order_seq_cst);
  if (const Job* job = post.job.load(std::memory_order_seq_cst)) left = job->ranges_left();
  if (post.visitors.fetch_sub(1, std::memory_order_release) == 1) post.visitors.notify_all();
  if (!left) return false;
  // The caller's processor time, -1 where it cannot be read.
  std::int64_t ran = -1;
  if (const int clock = post.caller_clock.load(std::memory_order_relaxed); clock != -1) {
    if (const auto time = processor_time_of(clock)) ran = time->count();
  }
  if (*left != post.ranges_seen.exchange(*left, std::memory_order_relaxed)) {
    post.progress_at.store(now, std::memory_order_relaxed);
    post.progress_ran.store(ran, std::memory_order_relaxed);
  } else {
    // Stuck is what the caller ran without taking a range: a caller kept waiting for a processor by
    // busy programs is not stuck, and helpers would only take more of its share. Wall time where
    // its processor time cannot be read.
    const std::int64_t progress_ran = post.progress_ran.load(std::memory_order_relaxed);
    if (progress_ran < 0 && ran >= 0) post.progress_ran.store(ran, std::memory_order_relaxed);
    const std::int64_t stuck = ran < 0            ? now - post.progress_at.load(std::memory_order_relaxed)
                               : progress_ran < 0 ? 0
                                                  : ran - progress_ran;
    if (stuck >= std::chrono::nanoseconds(kNoProgress).count()) return true;
  }
  // A caller whose processor time went on for a tenth of the time since the last look is working:
  // told so by a system call far cheaper than the question whether it waits.
  if (ran >= 0) {
    const std::int64_t ran_before = post.caller_ran_seen.exchange(ran, std::memory_order_relaxed);
    const std::int64_t looked = post.looked_at.exchange(now, std::memory_order_relaxed);
    if (ran_before >= 0 && (ran - ran_before) * 10 >= now - looked) return false;
  }
  // A caller ready to run is working or waiting for a processor, which a helper would take from it.
  return thread_waits(post.caller.load(std::memory_order_relaxed)).value_or(true);
}

WorkerPool::Post* WorkerPool::sleep(std::size_t index) noexcept {
  Worker& me = workers_[index];
  {
    std::lock_guard lock(sleep_mutex_);
    me.wake.store(kAsleep, std::memory_order_relaxed);
    // A worker the limit leaves out joins no loop, so it never watches.
    if (watcher_ || left_out(index)) {
      sleepers_.push_back(index);
    } else {
      watcher_ = index;
    }
    sleeping_.store(static_cast<int>(sleepers_.size()) + (watcher_ ? 1 : 0), std::memory_order_seq_cst);
  }
  // A loop posted before this worker was listed found no sleeper to wake: look once more.
  if (stopping_.load(std::memory_order_seq_cst)) {
    stop_sleeping(index);
    return nullptr;
  }
  Post* open = left_out(index) ? nullptr : latest_open_post();
  if (open != nullptr && stop_sleeping(index)) return open;
  for (;;) {
    if (watch_timed_.load(std::memory_order_seq_cst)) {
      bool watching = false;
      {
        std::lock_guard lock(sleep_mutex_);
        watching = watcher_ == index;
      }
      if (watching) return watch(index);
    }
    wait_while_equal(me.wake, kAsleep);
    std::uint32_t word = me.wake.load(std::memory_order_acquire);
    if (word == kWoken) return nullptr;
    // Made the watcher, or the watcher told to watch: unless woken meanwhile.
    if (word == kWatch && !me.wake.compare_exchange_strong(word, kAsleep, std::memory_order_acq_rel)) {
      return nullptr;
    }
  }
}

WorkerPool::Post* WorkerPool::watch(std::size_t index) noexcept {
  Worker& me = workers_[index];
  std::uint64_t seen = posted_.load(std::memory_order_seq_cst);
  // The machine's idle processor time when last read, and when that was (0: not read yet).
  std::chrono::nanoseconds idle_seen{};
  std::int64_t idle_seen_at = 0;
  for (;;) {
    const bool timed = watch_timed_.load(std::memory_order_seq_cst);
    wait_while_equal(me.wake, kAsleep,
                     timed ? std::optional<std::chrono::nanoseconds>(kWatchInterval) : std::nullopt);
    std::uint32_t word = me.wake.load(std::memory_order_acquire);
    if (word == kWoken) return nullptr;
    if (word == kWatch) {
      if (!me.wake.compare_exchange_strong(word, kAsleep, std::memory_order_acq_rel)) return nullptr;
      continue;
    }
    if (!timed) {
      idle_seen_at = 0;
      continue;
    }
    if (stopping_.load(std::memory_order_seq_cst)) {
      if (stop_sleeping(index)) return nullptr;
      continue;
    }
    // Processors gone idle, or busy programs gone, tell the helper rule that helpers may have room now.
    if (const std::int64_t now = steady_now(); now - idle_seen_at >= ns_of(kIdleReading)) {
      const std::optional<std::chrono::nanoseconds> idle = idle_processor_time();
      if (idle && idle_seen_at != 0 && *idle >= idle_seen) {
        rule_.record_idle(
            static_cast<double>((*idle - idle_seen).count()) / static_cast<double>(now - idle_seen_at), now);
      }
      idle_seen = idle.value_or(std::chrono::nanoseconds{});
      idle_seen_at = idle ? now : 0;
      // Workers of this pool still awake (looking for work after a loop with helpers) are no busy
      // programs: leaving, they would look like busy programs that left.
      if (const std::optional<int> running = running_tasks()) {
        const int awake = static_cast<int>(started_.load(std::memory_order_relaxed)) -
                          sleeping_.load(std::memory_order_seq_cst);
        rule_.record_running(*running - std::max(awake, 0), now);
      }
    }
    // A loop on its caller worth joining: this worker joins it and wakes others.
    if (Post* waiting = left_out(index) ? nullptr : reserved_post_worth_joining()) {
      if (stop_sleeping(index)) return waiting;
      continue;
    }
    // Nothing posted since the last look and no loop open: no more looks until a loop is posted
    // (its poster sees that the watch is not timed and tells this worker).
    const std::uint64_t posted = posted_.load(std::memory_order_seq_cst);
    if (posted == seen && taken_.load(std::memory_order_seq_cst) == 0) {
      watch_timed_.store(false, std::memory_order_seq_cst);
      if (posted_.load(std::memory_order_seq_cst) != seen)
        watch_timed_.store(true, std::memory_order_seq_cst);
    }
    seen = posted;
  }
}

void WorkerPool::keep_watch() noexcept {
  if (watch_timed_.load(std::memory_order_seq_cst)) return;
  std::optional<std::size_t> told;
  {
    std::lock_guard lock(sleep_mutex_);
    // Set also without a watcher: the next worker to sleep watches.
    watch_timed_.store(true, std::memory_order_seq_cst);
    if (watcher_) {
      std::uint32_t asleep = kAsleep;
      if (workers_[*watcher_].wake.compare_exchange_strong(asleep, kWatch, std::memory_order_release)) {
        told = watcher_;
      }
    }
  }
  if (told) wake_waiting(workers_[*told].wake);
}

bool WorkerPool::stop_sleeping(std::size_t index) noexcept {
  std::optional<std::size_t> told;
  {
    std::lock_guard lock(sleep_mutex_);
    if (watcher_ == index) {
      watcher_.reset();
      // Another sleeper, the latest asleep of those the limit lets in, watches in its place.
      if (auto next = std::find_if(sleepers_.rbegin(), sleepers_.rend(),
                                   [&](std::size_t sleeper) { return !left_out(sleeper); });
          next != sleepers_.rend()) {
        watcher_ = *next;
        sleepers_.erase(std::next(next).base());
        std::uint32_t asleep = kAsleep;
        if (watch_timed_.load(std::memory_order_seq_cst) &&
            workers_[*watcher_].wake.compare_exchange_strong(asleep, kWatch, std::memory_order_release)) {
          told = watcher_;
        }
      }
    } else if (auto listed = std::find(sleepers_.begin(), sleepers_.end(), index);
               listed != sleepers_.end()) {
      sleepers_.erase(listed);
    } else {
      return false;  // a waker took it off and woke it
    }
    sleeping_.store(static_cast<int>(sleepers_.size()) + (watcher_ ? 1 : 0), std::memory_order_seq_cst);
  }
  if (told) wake_waiting(workers_[*told].wake);
  return true;
}

int WorkerPool::wake_sleepers(int wanted) noexcept {
  if (wanted <= 0 || sleeping_.load(std::memory_order_seq_cst) == 0) return 0;
  std::size_t woken[kPosts];
  std::size_t count = 0;
  int total = 0;
  {
    std::lock_guard lock(sleep_mutex_);
    const bool all = stopping_.load(std::memory_order_relaxed) || wanted >= static_cast<int>(workers_.size());
    const auto wake = [&](std::size_t sleeper) {
      ++total;
      workers_[sleeper].wake.store(kWoken, std::memory_order_release);
      if (count < std::size(woken)) {
        woken[count++] = sleeper;
      } else {
        wake_waiting(workers_[sleeper].wake);
      }
      --wanted;
    };
    // The latest asleep first: its cache is the warmest. Workers the limit leaves out stay asleep. The
    // watcher last: while others sleep, one of them watches.
    for (auto sleeper = sleepers_.end(); sleeper != sleepers_.begin() && wanted > 0;) {
      --sleeper;
      if (!all && left_out(*sleeper)) continue;
      wake(*sleeper);
      sleeper = sleepers_.erase(sleeper);
    }
    if (wanted > 0 && watcher_ && (all || !left_out(*watcher_))) {
      wake(*watcher_);
      watcher_.reset();
    }
    sleeping_.store(static_cast<int>(sleepers_.size()) + (watcher_ ? 1 : 0), std::memory_order_seq_cst);
  }
  for (std::size_t i = 0; i < count; ++i) wake_waiting(workers_[woken[i]].wake);
  return total;
}

void WorkerPool::work(std::size_t index) {
  // The processor time of the last look and the loops it found, and this thread's processor time
  // when they ended: read once a loop, off the way into the next one.
  std::chrono::nanoseconds worked{};
  std::chrono::nanoseconds mark = thread_processor_time();
  Post* joining = nullptr;  // a loop the watcher found worth joining
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (!left_out(index)) {
      const auto looking = std::clamp<std::chrono::nanoseconds>(worked, kLookingTime, kLongestLook);
      // While loops run on their callers, looking would take processor time from them.
      if (help(index, false, std::exchange(joining, nullptr)) ||
          (!rule_.alone() && look_for_work_for_a_while(index, looking, mark))) {
        const auto now = thread_processor_time();
        worked = now - mark;
        mark = now;
        continue;
      }
    }
    worked = {};
    // Sleeping takes no processor time: the mark read now holds when the worker wakes.
    mark = thread_processor_time();
    joining = sleep(index);
  }
}

namespace {

constexpr std::uint64_t span_of(std::uint64_t front, std::uint64_t back) noexcept {
  return front << 32 | back;
}
constexpr std::uint64_t front_of(std::uint64_t span) noexcept {
  return span >> 32;
}
constexpr std::uint64_t back_of(std::uint64_t span) noexcept {
  return span & 0xffff'ffff;
}

}  // namespace

void WorkerPool::Job::split(Run* first, std::size_t count) noexcept {
  runs = first;
  run_count = count;
  for (std::size_t i = 0; i < count; ++i) {
    runs[i].span.store(span_of(ranges * i / count, ranges * (i + 1) / count), std::memory_order_relaxed);
  }
}

std::uint64_t WorkerPool::Job::ranges_left() const noexcept {
  std::uint64_t left = 0;
  for (std::size_t i = 0; i < run_count; ++i) {
    const std::uint64_t span = runs[i].span.load(std::memory_order_relaxed);
    if (front_of(span) < back_of(span)) left += back_of(span) - front_of(span);
  }
  return left;
}

bool WorkerPool::Job::open() const noexcept {
  if (stopped.load(std::memory_order_relaxed)) return false;
  for (std::size_t i = 0; i < run_count; ++i) {
    const std::uint64_t span = runs[i].span.load(std::memory_order_relaxed);
    if (front_of(span) < back_of(span)) return true;
  }
  return false;
}

std::optional<std::uint64_t> WorkerPool::Job::take_front(std::size_t own) noexcept {
  if (own >= run_count) return std::nullopt;
  std::atomic<std::uint64_t>& span = runs[own].span;
  // Others only ever shorten it from the back.
  for (std::uint64_t seen = span.load(std::memory_order_relaxed); front_of(seen) < back_of(seen);) {
    if (span.compare_exchange_weak(seen, seen + span_of(1, 0), std::memory_order_relaxed)) {
      return front_of(seen);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> WorkerPool::Job::take_from_others(std::size_t own) noexcept {
  for (;;) {
    Run* longest = nullptr;
    std::uint64_t longest_span = 0;
    for (std::size_t i = 0; i < run_count; ++i) {
      const std::uint64_t span = runs[i].span.load(std::memory_order_relaxed);
      if (front_of(span) >= back_of(span)) continue;
      if (longest == nullptr ||
          back_of(span) - front_of(span) > back_of(longest_span) - front_of(longest_span)) {
        longest = &runs[i];
        longest_span = span;
      }
    }
    if (longest == nullptr) return std::nullopt;
    const std::uint64_t front = front_of(longest_span);
    const std::uint64_t back = back_of(longest_span);
    // The back half, of which this thread runs the first range now and keeps the rest as its own
    // run; a thread with no run of its own takes one range.
    const bool has_run = own < run_count;
    const std::uint64_t taken = has_run ? front + (back - front) / 2 : back - 1;
    if (!longest->span.compare_exchange_strong(longest_span, span_of(front, taken),
                                               std::memory_order_relaxed)) {
      continue;
    }
    if (has_run && taken + 1 < back)
      runs[own].span.store(span_of(taken + 1, back), std::memory_order_relaxed);
    return taken;
  }
}

void WorkerPool::Job::run_range(std::uint64_t range, std::size_t slot) {
  const std::uint64_t begin = range * length;
  try {
    call(body, begin, std::min(count, begin + length), slot);
  } catch (const abi::__forced_unwind&) {
    // A thread ended by the system (pthread_exit) unwinds on; the caller's guard still waits for the
    // helpers.
    stopped.store(true, std::memory_order_relaxed);
    throw;
  } catch (...) {
    // Ranges not yet started are skipped; the first exception is the loop's.
    stopped.store(true, std::memory_order_relaxed);
    if (!failed.exchange(true, std::memory_order_relaxed)) error = std::current_exception();
  }
}

void WorkerPool::Job::run_ranges(std::size_t slot, std::size_t own) {
  while (!stopped.load(std::memory_order_relaxed)) {
    std::optional<std::uint64_t> range = take_front(own);
    if (!range) range = take_from_others(own);
    if (!range) return;
    run_range(*range, slot);
  }
}

void WorkerPool::run(Job& job, std::size_t slot) {
  Post* post = take_post();
  if (post == nullptr) {
    // Every post holds a loop: this one runs here, alone.
    Run alone;
    job.split(&alone, 1);
    job.run_ranges(slot, 0);
    if (job.error) std::rethrow_exception(job.error);
    return;
  }
  const std::int64_t start = steady_now();
  const HelperRule::Plan plan = rule_.plan(start);
  job.measured = plan.measured();
  // In a probe, how long the caller has waited for a processor, to tell how long it slept; and its
  // processor time, where the loop is measured: -1 for not read. The read of its wait takes
  // microseconds, as long as a small loop: the loop's time counts from after it, and ends before the
  // one after the loop.
  const std::optional<std::chrono::nanoseconds> caller_waited_at_start =
      plan.probe ? thread_waiting_time() : std::nullopt;
  const std::int64_t caller_ran_at_start = plan.measured() ? thread_processor_time().count() : -1;
  const std::int64_t measured_from = caller_waited_at_start ? steady_now() : start;
  const auto helpers = std::min<std::uint64_t>(job.ranges - 1, static_cast<std::uint64_t>(size() - 1));
  job.helpers = static_cast<int>(helpers);
  const auto post_index = static_cast<std::size_t>(post - posts_.data());
  job.split(&runs_[post_index * runs_per_post_], std::min<std::size_t>(helpers + 1, runs_per_post_));
  post->seats.store(static_cast<int>(helpers), std::memory_order_relaxed);
  post->order.store(posted_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  post->posted_at.store(start, std::memory_order_relaxed);
  post->reserved.store(plan.alone, std::memory_order_relaxed);
  if (plan.alone) {
    // Only the watcher asks after the caller, and only of a loop on its caller.
    post->caller.store(this_thread_id(), std::memory_order_relaxed);
    post->caller_clock.store(this_thread_processor_clock().value_or(-1), std::memory_order_relaxed);
    post->caller_ran_seen.store(caller_ran_at_start, std::memory_order_relaxed);
    post->looked_at.store(start, std::memory_order_relaxed);
    post->ranges_seen.store(job.ranges, std::memory_order_relaxed);
    post->progress_at.store(start, std::memory_order_relaxed);
    post->progress_ran.store(caller_ran_at_start, std::memory_order_relaxed);
  }
  post->job.store(&job, std::memory_order_seq_cst);
  posted_.fetch_add(1, std::memory_order_seq_cst);
  // Workers looking for work will find the loop; for the seats left, one sleeping worker is woken,
  // which wakes up to two more (see help). A loop on its caller wakes none: the watcher lets them in
  // if it waits.
  if (plan.alone) {
    keep_watch();
  } else {
    const int woken =
        wake_sleepers(std::min(static_cast<int>(helpers) - looking_.load(std::memory_order_seq_cst), 1));
    woken_by_callers_.fetch_add(static_cast<std::uint64_t>(woken), std::memory_order_relaxed);
  }
  // The job lives in the caller's frame: it leaves the post, and its visitors leave it, before the
  // frame goes, also when the caller unwinds.
  struct Leave {
    WorkerPool& pool;
    Post& post;
    bool alone;
    // Where not null, how long the caller slept waiting for its helpers' last ranges.
    std::int64_t* slept;
    ~Leave() {
      post.job.store(nullptr, std::memory_order_seq_cst);
      // Those inside are finishing their last ranges, usually within moments. A caller on a loop
      // of its own does not give its processor away while it looks: another program's busy loop
      // could have it for a whole time slice, milliseconds.
      auto left = [&] { return post.visitors.load(std::memory_order_acquire) == 0; };
      if (alone ? !ready_while_pausing(left) : !ready_soon(left)) {
        const std::int64_t sleep_began = slept != nullptr ? steady_now() : 0;
        for (std::uint32_t inside = post.visitors.load(std::memory_order_acquire); inside != 0;
             inside = post.visitors.load(std::memory_order_acquire)) {
          post.visitors.wait(inside, std::memory_order_acquire);
        }
        if (slept != nullptr) *slept = steady_now() - sleep_began;
      }
      pool.give_back_post(post);
    }
  };
  // A caller that sleeps waiting for helpers kept from their processors is not one whose rows sleep.
  std::int64_t slept_for_helpers = 0;
  {
    Leave leave{*this, *post, plan.alone, caller_waited_at_start ? &slept_for_helpers : nullptr};
    job.run_ranges(slot, 0);
  }
  if (plan.measured()) {
    // Every helper has added its part by now: it does before it leaves.
    HelperRule::Reading reading;
    const std::int64_t caller_ran = thread_processor_time().count() - caller_ran_at_start;
    const std::int64_t end = steady_now();
    reading.ran = job.ran.load(std::memory_order_relaxed) + caller_ran;
    reading.wall = end - measured_from;
    reading.rows = job.count;
    reading.site = reinterpret_cast<std::uintptr_t>(job.call);
    const std::optional<std::chrono::nanoseconds> caller_waited =
        caller_waited_at_start ? thread_waiting_time() : std::nullopt;
    if (caller_waited) {
      const std::int64_t waited =
          std::max<std::int64_t>((*caller_waited - *caller_waited_at_start).count(), 0);
      reading.asleep = std::max<std::int64_t>(reading.wall - caller_ran - waited - slept_for_helpers, 0);
    }
    rule_.record(plan, reading, end);
  }
  if (job.error) std::rethrow_exception(job.error);
}

namespace {

// The pool of this process. A child made by fork starts with none: its parent's pool is left as it
// was, its workers and loops being the parent's.
std::atomic<WorkerPool*> g_pool{nullptr};

// The threads a pool of this process has: read once. Atomics rather than a static's guard, which a
// fork could leave held by a thread the child lacks.
std::atomic<int> g_threads{0};

// A child sizes its pool from its own settings at its first run, as a fresh process does.
void forget_the_parents_pool() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_threads.store(0, std::memory_order_relaxed);
}

std::optional<std::string_view> environment_value(const char* name) {
  if (const char* value = std::getenv(name)) return value;
  return std::nullopt;
}

// A quota that takes a search to find is left to the search, which caps the pool when it ends
// (pool_quota_search.hpp); `to_search` then holds it, where a quota could leave fewer threads.
int pool_threads(std::optional<CpuQuotaReading>& to_search) {
  if (const int known = g_threads.load(std::memory_order_relaxed); known > 0) return known;
  CpuQuotaReading quota = CpuQuotaReading::read();
  PoolSizing sizing{.processors = available_processors(),
                    .quota = quota.processors(),
                    .kestrix_num_threads = environment_value("KESTRIX_NUM_THREADS"),
                    .omp_num_threads = environment_value("OMP_NUM_THREADS")};
  const int count = pool_size_for(sizing);
  sizing.quota = 1;  // the fewest threads a quota leaves
  if (quota.needs_search() && pool_size_for(sizing) < count) to_search = std::move(quota);
  g_threads.store(count, std::memory_order_relaxed);
  return count;
}

void remember_the_pools_threads(int threads) {
  g_threads.store(threads, std::memory_order_relaxed);
}

std::atomic<bool> g_forks_handled{false};

}  // namespace

WorkerPool& worker_pool() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  if (!g_forks_handled.exchange(true, std::memory_order_relaxed)) {
    // Without the handler a child would wait for its parent's workers.
    if (!register_fork_handlers(nullptr, nullptr, forget_the_parents_pool)) g_forks_handled.store(false);
  }
  // Never destroyed: its workers wait for jobs until the process ends. Of two threads making it at
  // once, one pool is kept; the other has no workers yet and goes.
  std::optional<CpuQuotaReading> to_search;
  auto* made = new WorkerPool(pool_threads(to_search));
  WorkerPool* expected = nullptr;
  WorkerPool& pool =
      g_pool.compare_exchange_strong(expected, made, std::memory_order_acq_rel) ? *made : *expected;
  if (&pool != made) delete made;
  // The search limits the threads loops use before the workers start: those left out start only
  // once it lets them in.
  if (to_search)
    search_the_pools_quota(pool, available_processors(), std::move(*to_search), remember_the_pools_threads);
  pool.start_workers();
  return pool;
}

}  // namespace kestrix
