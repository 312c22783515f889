#include "kestrix/core_types/worker_pool.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <optional>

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

TEST(WorkerPool, RunsParallelLoopsAndNestedCalls) {
  EXPECT_GE(worker_pool_size(), 1);
  std::atomic<int> sum{0};
  run_on_pool([&] {
    tbb::parallel_for(0, 1000, [&](int i) {
      // A worker calling into the pool again runs the work itself.
      run_on_pool([&] { sum.fetch_add(i, std::memory_order_relaxed); });
    });
  });
  EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

}  // namespace
}  // namespace kestrix
