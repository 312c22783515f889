// Holders of one plugin handle: clones share the context, and its release function runs once,
// when the last holder goes.

#include "kestrix/core_types/plugin_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "kestrix/core_types/ffi_containers.hpp"

namespace kestrix {
namespace {

// Stands in for the runtime's plugin registry: the release function counts how often it ran.
struct StandInRegistry {
  std::atomic<int> released{0};
};

void stand_in_release(void* context) {
  static_cast<StandInRegistry*>(context)->released.fetch_add(1);
}

// Never called: the test only looks at the handle's record of it.
void stand_in_plugin_symbol(ffi::FfiResultAddress*, void*, ffi::FfiString*, ffi::FfiString*) {}

TEST(PluginHandleTest, CountsHoldersAndReleasesTheContextOnce) {
  const auto before = ffi_live_allocations();
  StandInRegistry registry;
  {
    PluginHandle first = plugin_handle_new(&registry, &stand_in_release, &stand_in_plugin_symbol);
    EXPECT_EQ(first.strong_count(), 1u);
    EXPECT_EQ(first.raw().symbol_callback, &stand_in_plugin_symbol);
    const auto* shared = static_cast<const ffi::PluginShared*>(first.raw().shared.value);
    EXPECT_EQ(shared->context, &registry);
    PluginHandle second = first.clone();
    EXPECT_EQ(first.strong_count(), 2u);
    { PluginHandle gone = std::move(first); }
    EXPECT_EQ(registry.released.load(), 0);
    EXPECT_EQ(second.strong_count(), 1u);
  }
  EXPECT_EQ(registry.released.load(), 1);
  EXPECT_EQ(ffi_live_allocations(), before);
}

}  // namespace
}  // namespace kestrix
