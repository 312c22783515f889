// Loads and plugin lookups from many threads at once: each library is opened once and every
// thread gets the same result.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kestrix/pipeline/runtime/action_loading.hpp"
#include "kestrix/pipeline/runtime/plugins.hpp"
#include "runtime_support.hpp"

namespace kestrix {
namespace {

using testing::RuntimeSandbox;
using testing::Watchdog;

// Also sizes the result vectors, which give each thread a slot of its own to write without a lock.
constexpr int kThreads = 8;

TEST(RuntimeConcurrency, OneRegistryLoadsAnIdentityOnceForManyThreads) {
  Watchdog watchdog;
  RuntimeSandbox sandbox;
  const auto id =
      testing::install_action(sandbox.actions(), "fx", "1.0.0", "echo", KESTRIX_FIXTURE_ACTION_ECHO);
  ActionRegistry registry(action_search_roots(read_settings()));
  // The counter belongs to the whole process and may already include loads by earlier tests, so
  // only the difference is checked.
  const std::size_t loads = LibraryCache::process().system_loads();
  std::vector<std::shared_ptr<const LoadedAction>> results(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block waits for every thread before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto loaded = load_action(registry, id);
        // A failed load leaves the slot null, which the assertion below reports.
        if (loaded) results[i] = *loaded;
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_NE(result, nullptr);
    // Comparing shared pointers compares addresses: the threads must share one object, not hold
    // equal copies.
    EXPECT_EQ(result, results.front());
  }
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 1);
}

TEST(RuntimeConcurrency, ConcurrentSymbolLookupsOpenThePluginOnce) {
  Watchdog watchdog;
  RuntimeSandbox sandbox;
  testing::install_plugin(sandbox.plugins(), "fixture_plugin", "1.0.0", KESTRIX_FIXTURE_PLUGIN);
  auto registry = load_plugins({{"fixture_plugin", "1.0.0"}}, {sandbox.plugins()});
  ASSERT_TRUE(registry.has_value()) << registry.error();
  // Taken after load_plugins, so the single load expected at the end belongs to the lookups: 8
  // threads with 50 rounds make 400 lookups but open the library once.
  const std::size_t loads = LibraryCache::process().system_loads();
  std::vector<std::uintptr_t> addresses(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 50; ++round) {
          auto found = lookup_plugin_symbol(**registry, "fixture_plugin", "fixture_plugin_double");
          // Zero remains only if no lookup of this thread succeeded.
          if (found) addresses[i] = *found;
        }
      });
    }
  }
  for (std::uintptr_t address : addresses) {
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address, addresses.front());
  }
  EXPECT_EQ(LibraryCache::process().system_loads(), loads + 1);
}

}  // namespace
}  // namespace kestrix
