// The process-wide pool under a real CPU quota: a cgroup of the cpu controller with a quota, made for
// the test (as root, where the controller is mounted) and removed after it (quota_cgroups.hpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "fresh_run.hpp"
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

}  // namespace
}  // namespace kestrix
