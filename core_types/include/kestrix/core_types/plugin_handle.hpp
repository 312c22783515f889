#pragma once

// The plugin handle an action receives in its prepared state: a shared context (with its release
// function) and the symbol callback through which the action asks for a plugin's symbols. The
// runtime makes one per action instance that requires plugins; every call hands the action a
// holder of its own.

#include <cstdint>

#include "kestrix/ffi.h"

namespace kestrix {

// One holder of a plugin handle. Move-only: further holders come from clone(). The shared
// value's release function runs once, when the last holder anywhere is released.
class PluginHandle {
 public:
  PluginHandle(PluginHandle&& other) noexcept;
  PluginHandle& operator=(PluginHandle&& other) noexcept;
  ~PluginHandle();

  // Takes over a holder as it is (its own table releases it).
  static PluginHandle adopt(ffi::PluginHandle raw) noexcept { return PluginHandle(raw); }
  PluginHandle clone() const noexcept;
  ffi::PluginHandle release() && noexcept;
  const ffi::PluginHandle& raw() const noexcept { return raw_; }
  std::uint64_t strong_count() const noexcept;

 private:
  explicit PluginHandle(ffi::PluginHandle raw) noexcept : raw_(raw) {}
  ffi::PluginHandle raw_;
};

using PluginRelease = void (*)(void* context);

// A new handle (strong count 1) sharing {context, release}; the callback is stored as it is.
// std::bad_alloc when there is no memory for it, after release(context) has run.
PluginHandle plugin_handle_new(void* context, PluginRelease release,
                               ffi::kx_plugin_symbol_fn symbol_callback);

}  // namespace kestrix
