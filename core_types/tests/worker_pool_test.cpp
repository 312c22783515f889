#include "kestrix/core_types/worker_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fresh_run.hpp"
#include "own_mounts.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

TEST(WorkerPool, ThreadCountSetting) {
  struct Case {
    const char* text;
    std::optional<int> count;
  };
  const Case cases[] = {{"4", 4},
                        {"1", 1},
                        {"016", 16},
                        {"", std::nullopt},
                        {"0", std::nullopt},
                        {"-2", std::nullopt},
                        {"+2", std::nullopt},
                        {" 2", std::nullopt},
                        {"2 ", std::nullopt},
                        {"two", std::nullopt},
                        {"3.5", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.count) << '"' << c.text << '"';
}

// KESTRIX_NUM_THREADS wins; a value of it that holds no thread count falls through to
// OMP_NUM_THREADS (which Dask's and Ray's workers set to 1: that keeps two threads, for rows that
// meet), and one of that to the processors and the quota.
TEST(WorkerPool, SizeBySettingsProcessorsAndQuota) {
  struct Case {
    std::optional<std::string_view> kestrix;
    std::optional<std::string_view> omp;
    std::optional<int> quota;
    int size;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, std::nullopt, 8},
                        {std::nullopt, std::nullopt, 3, 3},
                        {std::nullopt, std::nullopt, 1, 2},
                        {std::nullopt, std::nullopt, 20, 8},
                        {"4", std::nullopt, std::nullopt, 4},
                        {"12", std::nullopt, 2, 12},
                        {std::nullopt, "1", std::nullopt, 2},
                        {"1", "1", std::nullopt, 1},
                        {std::nullopt, "2", 1, 2},
                        {std::nullopt, "16", 3, 16},
                        {"2", "1", std::nullopt, 2},
                        {"1", "6", 3, 1},
                        {"", "3", std::nullopt, 3},
                        {"0", "3", std::nullopt, 3},
                        {"two", "1", 5, 2},
                        {"4", "bad", std::nullopt, 4},
                        {std::nullopt, "", std::nullopt, 8},
                        {std::nullopt, "0", 3, 3},
                        {std::nullopt, "4,2", std::nullopt, 8},
                        {std::nullopt, " 2", std::nullopt, 8},
                        {std::nullopt, "5000", std::nullopt, 8},
                        {"-1", "+2", 1, 2}};
  const auto shown = [](std::optional<std::string_view> value) {
    return value ? '"' + std::string(*value) + '"' : std::string("unset");
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        pool_size_for(
            {.processors = 8, .quota = c.quota, .kestrix_num_threads = c.kestrix, .omp_num_threads = c.omp}),
        c.size)
        << "KESTRIX_NUM_THREADS " << shown(c.kestrix) << ", OMP_NUM_THREADS " << shown(c.omp) << ", quota "
        << (c.quota ? std::to_string(*c.quota) : "none");
  }
}

// The process-wide pool reads both settings when it is made.
TEST(WorkerPool, TheProcessWidePoolTakesItsSizeFromTheSettings) {
  if (!testing::in_fresh_run()) {
    struct Case {
      std::optional<std::string> kestrix;
      std::optional<std::string> omp;
      const char* size;
    };
    const Case cases[] = {{std::nullopt, "1", "2"},
                          {"1", std::nullopt, "1"},
                          {std::nullopt, "3", "3"},
                          {"2", "1", "2"},
                          {"x", "3", "3"}};
    for (const Case& c : cases) {
      SCOPED_TRACE("KESTRIX_NUM_THREADS " + c.kestrix.value_or("unset") + ", OMP_NUM_THREADS " +
                   c.omp.value_or("unset"));
      testing::ScopedEnv kestrix("KESTRIX_NUM_THREADS", c.kestrix);
      testing::ScopedEnv omp("OMP_NUM_THREADS", c.omp);
      testing::ScopedEnv size("KESTRIX_TEST_POOL_SIZE", c.size);
      testing::run_in_fresh_run();
    }
    return;
  }
  EXPECT_EQ(worker_pool_size(), std::atoi(std::getenv("KESTRIX_TEST_POOL_SIZE")));
}

// A child forked after its parent made its pool sizes its own from the settings it has at its first
// run, as a fresh process would: a process pool's initializer sets them so.
TEST(WorkerPool, AChildForkedAfterARunSizesItsPoolFromItsOwnSettings) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a process with other threads";
#endif
  if (!testing::in_fresh_run()) {
    testing::ScopedEnv kestrix("KESTRIX_NUM_THREADS", "3");
    return testing::run_in_fresh_run();
  }
  ASSERT_EQ(worker_pool_size(), 3);
  struct Case {
    std::optional<std::string> kestrix;
    std::optional<std::string> omp;
    int size;
  };
  const Case cases[] = {{"2", std::nullopt, 2}, {std::nullopt, "5", 5}, {std::nullopt, "1", 2}};
  for (const Case& c : cases) {
    const std::optional<std::string> size = testing::answer_in_child([&] {
      testing::ScopedEnv kestrix("KESTRIX_NUM_THREADS", c.kestrix);
      testing::ScopedEnv omp("OMP_NUM_THREADS", c.omp);
      return std::to_string(worker_pool_size());
    });
    EXPECT_EQ(size, std::to_string(c.size)) << "KESTRIX_NUM_THREADS " << c.kestrix.value_or("unset")
                                            << ", OMP_NUM_THREADS " << c.omp.value_or("unset");
  }
}

TEST(WorkerPool, RunsParallelLoopsAndNestedLoops) {
  EXPECT_GE(worker_pool_size(), 1);
  std::atomic<std::uint64_t> sum{0};
  parallel_for(1000, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i != end; ++i) {
      // A worker starting a loop of its own takes part in it.
      parallel_for(10, 1, [&](std::uint64_t first, std::uint64_t last) {
        sum.fetch_add(i * (last - first), std::memory_order_relaxed);
      });
    }
  });
  EXPECT_EQ(sum.load(), 10u * 999 * 1000 / 2);
  const std::uint64_t total = parallel_reduce(
      1'000'000, 1000, std::uint64_t{0},
      [](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t part = 0;
        for (std::uint64_t i = begin; i != end; ++i) part += i;
        return part;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
  EXPECT_EQ(total, std::uint64_t{999'999} * 1'000'000 / 2);
}

// Lets `budget` threads start, then answers as pthread_create does without memory for a stack.
std::atomic<int> start_budget{0};
std::expected<NativeThread, int> start_within_budget(void* (*run)(void*), void* argument,
                                                     std::size_t stack_size) {
  if (start_budget.fetch_sub(1) <= 0) return std::unexpected(EAGAIN);
  return start_thread(run, argument, stack_size);
}

// Runs a loop of `count` items on the pool and returns the slots that took part, after checking
// that every item ran once.
std::set<std::size_t> slots_of_a_loop(WorkerPool& pool, std::uint64_t count) {
  std::vector<std::atomic<int>> runs(count);
  std::vector<std::atomic<bool>> slots(pool.slots());
  pool.for_each_range(count, 1, [&](std::uint64_t begin, std::uint64_t end, std::size_t slot) {
    slots.at(slot).store(true);
    for (std::uint64_t i = begin; i != end; ++i) runs[i].fetch_add(1);
  });
  for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  std::set<std::size_t> taking_part;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot].load()) taking_part.insert(slot);
  }
  return taking_part;
}

TEST(WorkerPool, WorkersThatCannotStartLeaveTheLoopToTheThreadsThereAre) {
  // No worker at all: the caller runs every range, in the last slot.
  start_budget = 0;
  {
    WorkerPool pool(4, start_within_budget);
    EXPECT_EQ(slots_of_a_loop(pool, 10'000), std::set<std::size_t>{3});
    EXPECT_EQ(pool.size(), 1);
  }
  // One of three: the loop runs on it and on the caller; a later loop tries the others again.
  start_budget = 1;
  WorkerPool pool(4, start_within_budget);
  const std::set<std::size_t> taking_part = slots_of_a_loop(pool, 10'000);
  EXPECT_EQ(pool.size(), 2);
  for (std::size_t slot : taking_part) EXPECT_TRUE(slot == 0 || slot == 3) << slot;
  start_budget = 2;
  slots_of_a_loop(pool, 10'000);
  EXPECT_EQ(pool.size(), 4);
}

TEST(WorkerPool, ThreadsDoneWithTheirOwnRangesTakeOverTheRangesOfABusyOne) {
  WorkerPool pool(4);
  pool.start_workers();
  ASSERT_GE(pool.size(), 2);
  // The first range waits for all the others, among them those handed first to its own thread.
  constexpr std::uint64_t kCount = 1000;
  std::atomic<std::uint64_t> done{0};
  std::vector<std::atomic<int>> runs(kCount);
  pool.for_each_range(kCount, 1, [&](std::uint64_t begin, std::uint64_t end, std::size_t) {
    if (begin == 0) {
      for (std::uint64_t seen = done.load(); seen != kCount - end; seen = done.load()) done.wait(seen);
    }
    for (std::uint64_t i = begin; i != end; ++i) runs[i].fetch_add(1);
    if (begin != 0) {
      done.fetch_add(end - begin);
      done.notify_all();
    }
  });
  for (std::uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkerPool, EveryThreadTakesPartWhenThereAreMoreThanRunsOfRanges) {
  WorkerPool pool(70);
  pool.start_workers();
  const auto threads = static_cast<std::size_t>(pool.size());
  constexpr std::uint64_t kCount = 100'000;
  std::vector<std::atomic<int>> runs(kCount);
  std::vector<std::atomic<bool>> slots(pool.slots());
  std::atomic<std::size_t> joined{0};
  pool.for_each_range(kCount, 1, [&](std::uint64_t begin, std::uint64_t end, std::size_t slot) {
    // Each thread's first range waits until every thread has one.
    if (!slots.at(slot).exchange(true)) {
      joined.fetch_add(1);
      joined.notify_all();
      for (std::size_t seen = joined.load(); seen != threads; seen = joined.load()) joined.wait(seen);
    }
    for (std::uint64_t i = begin; i != end; ++i) runs[i].fetch_add(1);
  });
  for (std::uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// Waits until every worker sleeps, as each does once it has looked for work a while.
void until_every_worker_sleeps(const WorkerPool& pool) {
  while (pool.sleeping() != pool.size() - 1) std::this_thread::yield();
}

// A loop on its caller wakes no worker: where the helper rule has found that helpers do not pay, a
// helper could only take its processor time from the caller's.
TEST(WorkerPool, ACallerWakesWorkersUnlessLoopsRunOnTheirCallers) {
  struct Case {
    const char* choice;
    HelperRule::Choice helpers;
    bool wakes;
  };
  for (const Case& c : {Case{"plain", HelperRule::Choice::kAlwaysPlain, true},
                        Case{"alone", HelperRule::Choice::kAlwaysAlone, false}}) {
    WorkerPool pool(4, start_thread, c.helpers);
    pool.start_workers();
    ASSERT_EQ(pool.size(), 4);
    until_every_worker_sleeps(pool);
    slots_of_a_loop(pool, 1000);
    EXPECT_EQ(pool.woken_by_callers() != 0, c.wakes) << c.choice;
  }
}

// Under a limit the one worker let in is the watcher once all sleep, as no worker left out watches:
// a caller still wakes it.
TEST(WorkerPool, UnderALimitTheWorkerLetInIsWokenThoughItWatches) {
  WorkerPool pool(4, start_thread, HelperRule::Choice::kAlwaysPlain);
  pool.start_workers();
  pool.limit(2);
  while (pool.sleeping() != 3) std::this_thread::yield();
  EXPECT_LE(slots_of_a_loop(pool, 1000).size(), 2u);
  EXPECT_EQ(pool.woken_by_callers(), 1u);
}

// Runs a loop whose pieces wait for one another: each thread's first piece waits until every
// thread of the pool has one. It ends only once all of them have joined it; returns how many did.
std::size_t threads_in_a_loop_whose_pieces_wait_for_one_another(WorkerPool& pool) {
  const auto threads = static_cast<std::size_t>(pool.size());
  std::vector<std::atomic<bool>> slots(pool.slots());
  std::atomic<std::size_t> joined{0};
  pool.for_each_range(1000, 1, [&](std::uint64_t, std::uint64_t, std::size_t slot) {
    if (!slots.at(slot).exchange(true)) {
      joined.fetch_add(1);
      joined.notify_all();
      for (std::size_t seen = joined.load(); seen != threads; seen = joined.load()) joined.wait(seen);
    }
  });
  return joined.load();
}

// The workers asleep still come to a loop on its caller that waits, so that one whose pieces wait
// for one another ends.
TEST(WorkerPool, ALoopOnItsCallerWhosePiecesWaitForOneAnotherEnds) {
  WorkerPool pool(4, start_thread, HelperRule::Choice::kAlwaysAlone);
  pool.start_workers();
  until_every_worker_sleeps(pool);
  EXPECT_EQ(threads_in_a_loop_whose_pieces_wait_for_one_another(pool), static_cast<std::size_t>(pool.size()));
  EXPECT_EQ(pool.woken_by_callers(), 0u);
}

// A file of /proc the pool reads to judge what loops get may be covered by a named pipe nobody
// writes to (a mount over it, as some containers serve /proc files from a file system of their
// own): it then tells nothing, and loops still end. Each case in a fresh run, with the pipe mounted
// in a namespace of the run's own.
void cover_with_a_pipe_in_fresh_run(const std::string& target, const std::filesystem::path& folder) {
  if (::geteuid() != 0) testing::skip_fresh_run("covering a file of /proc takes root");
  if (std::string why = testing::cover_with_pipe(target, folder); !why.empty()) testing::skip_fresh_run(why);
}

std::string this_threads_proc_file(const char* name) {
  return std::string("/proc/thread-self/") + name;
}

// The watcher reads how much of the machine's processor time goes idle.
TEST(WorkerPool, ALoopOnItsCallerEndsWhenTheMachinesStatFileIsAPipe) {
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  testing::TempDir folder;
  cover_with_a_pipe_in_fresh_run("/proc/stat", folder.path());
  WorkerPool pool(4, start_thread, HelperRule::Choice::kAlwaysAlone);
  pool.start_workers();
  until_every_worker_sleeps(pool);
  EXPECT_EQ(threads_in_a_loop_whose_pieces_wait_for_one_another(pool), static_cast<std::size_t>(pool.size()));
}

// The watcher asks whether the caller waits.
TEST(WorkerPool, ALoopOnItsCallerEndsWhenItsCallersStatFileIsAPipe) {
  if (!testing::in_fresh_run()) return testing::run_in_fresh_run();
  testing::TempDir folder;
  cover_with_a_pipe_in_fresh_run(this_threads_proc_file("stat"), folder.path());
  WorkerPool pool(4, start_thread, HelperRule::Choice::kAlwaysAlone);
  pool.start_workers();
  until_every_worker_sleeps(pool);
  EXPECT_EQ(threads_in_a_loop_whose_pieces_wait_for_one_another(pool), static_cast<std::size_t>(pool.size()));
}

TEST(WorkerPool, AnExceptionOfARangeReachesTheCaller) {
  WorkerPool pool(4);
  std::atomic<int> ranges{0};
  EXPECT_THROW(pool.for_each_range(1000, 1,
                                   [&](std::uint64_t begin, std::uint64_t, std::size_t) {
                                     ranges.fetch_add(1);
                                     if (begin == 0) throw std::runtime_error("range 0");
                                   }),
               std::runtime_error);
  EXPECT_GE(ranges.load(), 1);
  // The pool goes on.
  EXPECT_EQ(slots_of_a_loop(pool, 1000).empty(), false);
}

}  // namespace
}  // namespace kestrix
