#include "kestrix/core_types/pool_quota_search.hpp"

#include <exception>
#include <utility>

namespace kestrix {

namespace {

// The search reads folders a level at a time and holds little on its stack.
constexpr std::size_t kSearchStackSize = std::size_t{256} << 10;

}  // namespace

PoolQuotaSearch::PoolQuotaSearch(WorkerPool& pool, int processors, Search search, Capped capped,
                                 ThreadStart start)
    : pool_(pool), processors_(processors), search_(std::move(search)), capped_(capped) {
  // Until the search tells, loops use the fewest threads a quota leaves: under a tight quota more
  // would only take the quota's time from one another (and a thread that cannot start runs nothing).
  pool_.limit(threads_for(1));
  if (auto thread = start(run, this, kSearchStackSize)) {
    thread_ = *thread;
  } else {
    pool_.limit(0);
    end();
  }
}

PoolQuotaSearch::~PoolQuotaSearch() {
  if (thread_) join_thread(*thread_);
}

void PoolQuotaSearch::wait() const noexcept {
  while (state_.load(std::memory_order_acquire) == kSearching) wait_while_equal(state_, kSearching);
}

int PoolQuotaSearch::threads_for(int quota) const noexcept {
  return pool_size_for(
      {.processors = processors_, .quota = quota, .kestrix_num_threads = {}, .omp_num_threads = {}});
}

void PoolQuotaSearch::detach() noexcept {
  if (thread_) detach_thread(*std::exchange(thread_, std::nullopt));
}

void PoolQuotaSearch::end() noexcept {
  state_.store(kEnded, std::memory_order_release);
  wake_waiting(state_, 1 << 30);
}

void* PoolQuotaSearch::run(void* argument) {
  auto& search = *static_cast<PoolQuotaSearch*>(argument);
  // A search that throws (for want of memory) finds nothing; a thread that cannot be readied for
  // exceptions does not search.
  std::optional<int> quota;
  if (ready_thread_for_exceptions()) {
    try {
      quota = search.search_();
    } catch (const std::exception&) {
      quota.reset();
    }
  }
  if (quota) {
    const int threads = search.threads_for(*quota);
    search.pool_.limit(threads);
    if (search.capped_ != nullptr) search.capped_(threads);
  } else {
    search.pool_.limit(0);
  }
  search.end();
  return nullptr;
}

namespace {

// The search of the process-wide pool, never destroyed (as the pool is not); none in a child made by
// fork, which has no thread of it.
std::atomic<PoolQuotaSearch*> g_search{nullptr};

void forget_the_parents_search() {
  g_search.store(nullptr, std::memory_order_relaxed);
}

std::atomic<bool> g_forks_handled{false};

}  // namespace

void search_the_pools_quota(WorkerPool& pool, int processors, CpuQuotaReading reading,
                            PoolQuotaSearch::Capped capped) {
  if (!g_forks_handled.exchange(true, std::memory_order_relaxed)) {
    // Without the handler a child's test would wait for a search it has no thread of.
    if (!register_fork_handlers(nullptr, nullptr, forget_the_parents_search)) g_forks_handled.store(false);
  }
  auto* search = new PoolQuotaSearch(
      pool, processors, [reading = std::move(reading)] { return reading.search(CgroupSearchPace::kResting); },
      capped);
  PoolQuotaSearch* none = nullptr;
  if (g_search.compare_exchange_strong(none, search, std::memory_order_acq_rel)) {
    search->detach();
  } else {
    // Another search of this process's pool began first (it is started once; see worker_pool).
    delete search;
  }
}

void wait_for_the_pools_quota_search() noexcept {
  if (const PoolQuotaSearch* search = g_search.load(std::memory_order_acquire)) search->wait();
}

}  // namespace kestrix
