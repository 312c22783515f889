#pragma once

// The CPU quota of a process in a cgroup namespace may take a search to find (see CpuQuotaReading in
// kestrix/support/os/cpu_quota.hpp): thousands of folders read, inside the very quota it looks for,
// so that under a tight quota a search of a fraction of a second takes many seconds. No run waits
// for it. The pool is made at once, sized as if no quota were set, and its loops use as many
// threads as the tightest quota would leave (two) while the search runs on a thread of its own,
// resting as it goes where it is kept waiting, so that it takes little of what runs get; when it
// ends, loops started from then on use the threads the quota it found allows, or all of them
// (WorkerPool::limit).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/support/os/cpu_quota.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {

class PoolQuotaSearch {
 public:
  // The processors the quota allows, as the search finds them; nothing where it finds none.
  using Search = std::function<std::optional<int>()>;

  // Called with the threads the pool is capped at.
  using Capped = void (*)(int threads);

  // Starts `search` on a thread of its own. Until it ends, loops on `pool` (which outlives this) use
  // the fewest threads a quota leaves (pool_size_for); then those that `processors` and the quota
  // found give, which `capped` is told of where not null, or all of them where it finds none. Where
  // no thread can be made, no search runs and the pool stays as it is. `start` makes the thread
  // (tests hand in one that fails).
  PoolQuotaSearch(WorkerPool& pool, int processors, Search search, Capped capped = nullptr,
                  ThreadStart start = start_thread);
  // Waits for the search to end.
  ~PoolQuotaSearch();
  PoolQuotaSearch(const PoolQuotaSearch&) = delete;
  PoolQuotaSearch& operator=(const PoolQuotaSearch&) = delete;

  // Waits until the search has ended and what it found has reached the pool, or at once where it
  // never started.
  void wait() const noexcept;
  // Lets the search end without anything waiting for it, for a search that is never destroyed.
  void detach() noexcept;

 private:
  enum State : std::uint32_t { kSearching = 0, kEnded = 1 };

  static void* run(void* search);
  // The pool's size under a quota of `quota` processors.
  int threads_for(int quota) const noexcept;
  void end() noexcept;

  WorkerPool& pool_;
  int processors_;
  Search search_;
  Capped capped_;
  std::optional<NativeThread> thread_;
  std::atomic<std::uint32_t> state_{kSearching};
};

// For the process-wide pool, made sized as if no quota were set (worker_pool): starts the one
// search of this process for its quota, resting as it goes (CgroupSearchPace::kResting), which then
// caps the pool. A child made by fork runs none of its parent's search.
void search_the_pools_quota(WorkerPool& pool, int processors, CpuQuotaReading reading,
                            PoolQuotaSearch::Capped capped);

// Waits until the search the process-wide pool started, if any, has ended and capped it, for tests.
void wait_for_the_pools_quota_search() noexcept;

}  // namespace kestrix
