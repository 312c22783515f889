// The process-wide pool under a real CPU quota: a cgroup of the cpu controller with a quota, made for
// the test (as root, where the controller is mounted) and removed after it (quota_cgroups.hpp).

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "fresh_run.hpp"
#include "kestrix/core_types/pool_quota_search.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/support/os/cpu_quota.hpp"
#include "kestrix/support/os/threads.hpp"
#include "quota_cgroups.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::inner_cgroup;
using testing::quota_cgroup;

// The quota sizes the pool where neither thread count setting does.
void run_in_a_fresh_run_without_settings_beside_quota_cgroups(std::int64_t quota_us) {
  testing::ScopedEnv kestrix("KESTRIX_NUM_THREADS", std::nullopt);
  testing::ScopedEnv omp("OMP_NUM_THREADS", std::nullopt);
  testing::run_in_a_fresh_run_beside_quota_cgroups(quota_us);
}

TEST(CpuQuotaPool, AQuotaOfTwoProcessorsSizesThePoolAndBindsTheCgroupsBelow) {
  if (!testing::in_fresh_run()) return run_in_a_fresh_run_without_settings_beside_quota_cgroups(200000);
  ASSERT_NO_FATAL_FAILURE(testing::join(quota_cgroup, ::getppid()));
  EXPECT_EQ(cpu_quota_processors(), 2);
  EXPECT_EQ(worker_pool_size(), std::min(available_processors(), 2));
  ASSERT_NO_FATAL_FAILURE(testing::join(inner_cgroup, ::getppid()));
  EXPECT_EQ(cpu_quota_processors(), 2);
}

// Rows that wait for each other meet only on threads of their own: a quota of half a processor still
// leaves the pool two, and a loop of two such rows ends.
TEST(CpuQuotaPool, AQuotaOfHalfAProcessorLeavesTwoThreadsForRowsThatWaitForEachOther) {
  if (!testing::in_fresh_run()) return run_in_a_fresh_run_without_settings_beside_quota_cgroups(50000);
  if (available_processors() < 2) testing::skip_fresh_run("the process may run on one processor only");
  ASSERT_NO_FATAL_FAILURE(testing::join(quota_cgroup, ::getppid()));
  EXPECT_EQ(cpu_quota_processors(), 1);
  ASSERT_EQ(worker_pool_size(), 2);
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  std::atomic<int> met{0};
  parallel_for(2, 1, [&](std::uint64_t, std::uint64_t) {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    // Bounded only so that a pool that never lets the other row in fails the test rather than
    // hanging it: the other row comes within milliseconds where it comes at all.
    if (arrived_cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived == 2; })) met.fetch_add(1);
  });
  EXPECT_EQ(met.load(), 2);
}

// The setting wins both ways: above the quota, and below the two threads a quota leaves at least.
TEST(CpuQuotaPool, TheThreadCountSettingWinsOverTheQuota) {
  if (!testing::in_fresh_run()) {
    for (const char* setting : {"1", "5"}) {
      SCOPED_TRACE(setting);
      ASSERT_EQ(::setenv("KESTRIX_NUM_THREADS", setting, 1), 0);
      testing::run_in_a_fresh_run_beside_quota_cgroups(50000);
      ASSERT_EQ(::unsetenv("KESTRIX_NUM_THREADS"), 0);
    }
    return;
  }
  ASSERT_NO_FATAL_FAILURE(testing::join(inner_cgroup, ::getppid()));
  EXPECT_EQ(worker_pool_size(), std::atoi(std::getenv("KESTRIX_NUM_THREADS")));
}

// A search for the quota that ends only when the test lets it, with what the test says it finds.
class HeldSearch {
 public:
  explicit HeldSearch(std::optional<int> finds) : finds_(finds) {}

  std::optional<int> operator()() {
    std::unique_lock lock(mutex_);
    // Bounded only so that a search the test never gets to let go (the pool waiting for it) fails
    // the test rather than hanging it: the test lets it go as soon as its loop has run.
    let_go_by_the_test_ = let_go_.wait_for(lock, std::chrono::minutes(2), [&] { return free_; });
    return finds_;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    free_ = true;
    let_go_.notify_all();
  }
  bool let_go_by_the_test() {
    std::lock_guard lock(mutex_);
    return let_go_by_the_test_;
  }

 private:
  std::optional<int> finds_;
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool free_ = false;
  bool let_go_by_the_test_ = false;
};

std::expected<NativeThread, int> no_thread(void* (*)(void*), void*, std::size_t) {
  return std::unexpected(EAGAIN);
}

// No loop waits for the search for the quota: while the search cannot end, loops run on the fewest
// threads a quota leaves; when it ends, on those the quota it found allows, or on all where it
// finds none; and where it cannot start, the pool stays as it is.
TEST(CpuQuotaPool, LoopsRunWhileTheSearchForTheQuotaLastsAndItsQuotaCapsThemWhenItEnds) {
  struct Case {
    const char* name;
    std::optional<int> quota;
    int size_while_searching;
    int size_after;
    int told;  // the threads the pool is told it is capped at, 0 for none
    ThreadStart start = start_thread;
  };
  const Case cases[] = {
      {"a quota of a processor, which leaves two threads", 1, 2, 2, 2},
      {"a quota of three processors", 3, 2, 3, 3},
      {"a quota above the processors", 6, 2, 4, 4},
      {"no quota found", std::nullopt, 2, 4, 0},
      {"no thread for the search", 1, 4, 4, 0, no_thread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(4);
    HeldSearch held(c.quota);
    static std::atomic<int> told{0};
    told = 0;
    PoolQuotaSearch search(
        pool, 4, [&] { return held(); }, [](int threads) { told = threads; }, c.start);
    pool.start_workers();
    ASSERT_EQ(pool.size(), c.size_while_searching);
    std::atomic<std::uint64_t> rows{0};
    pool.for_each_range(
        64, 1, [&](std::uint64_t begin, std::uint64_t end, std::size_t) { rows.fetch_add(end - begin); });
    EXPECT_EQ(rows.load(), 64U);
    held.let_go();
    search.wait();
    // Loops start the workers let in.
    pool.for_each_range(64, 1, [](std::uint64_t, std::uint64_t, std::size_t) {});
    EXPECT_EQ(pool.size(), c.size_after);
    EXPECT_EQ(told.load(), c.told);
    // Where the search ran, it ended only when the test let it, after the loop.
    if (c.start == start_thread) {
      EXPECT_TRUE(held.let_go_by_the_test());
    }
  }
}

// A process in a cgroup namespace made in a cgroup below one with a quota of three processors: the
// hierarchy is mounted from above the namespace's root, so the quota takes a search to find. The
// first loop runs before it need end; once it ends, the pool is capped at the quota.
TEST(CpuQuotaPool, AQuotaFoundInACgroupNamespaceCapsThePoolOnceTheSearchEnds) {
  if (!testing::in_fresh_run()) return run_in_a_fresh_run_without_settings_beside_quota_cgroups(300000);
  if (available_processors() < 4)
    testing::skip_fresh_run("the process may run on fewer than four processors");
  ASSERT_NO_FATAL_FAILURE(testing::join(inner_cgroup, ::getppid()));
  // This fresh run is the test's alone: the namespace goes with it.
  ASSERT_EQ(::unshare(CLONE_NEWCGROUP), 0) << std::strerror(errno);
  ASSERT_TRUE(CpuQuotaReading::read().needs_search());
  std::atomic<std::uint64_t> rows{0};
  parallel_for(64, 1, [&](std::uint64_t begin, std::uint64_t end) { rows.fetch_add(end - begin); });
  EXPECT_EQ(rows.load(), 64U);
  wait_for_the_pools_quota_search();
  parallel_for(64, 1, [](std::uint64_t, std::uint64_t) {});
  EXPECT_EQ(worker_pool_size(), 3);
}

}  // namespace
}  // namespace kestrix
