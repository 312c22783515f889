/*
 * Shares one plugin context among several handles through a counted record, whose destruction
 * calls the plugin's own release function. Each live handle stands for one reference: a clone adds
 * one, a move hands it over and the destructor gives it back. The symbol callback is copied along
 * in each handle and is not part of the shared record.
 */
#include "kestrix/core_types/plugin_handle.hpp"

#include <new>

#include "ffi_table_impl.hpp"

namespace kestrix {

template <>
struct ElementTraits<ffi::PluginShared> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::PluginShared& shared) noexcept {
    if (shared.release != nullptr) shared.release(shared.context);
  }
};

#pragma GCC visibility push(hidden)
template <>
const ffi::FfiArcTable* arc_table<ffi::PluginShared>() noexcept;
#pragma GCC visibility pop

KESTRIX_DEFINE_ARC_TABLE(ffi::PluginShared)

PluginHandle::PluginHandle(PluginHandle&& other) noexcept : raw_(other.raw_) {
  // Emptied so that the source's destructor does not give back the reference that now belongs to
  // this handle.
  other.raw_ = ffi::PluginHandle{};
}

PluginHandle& PluginHandle::operator=(PluginHandle&& other) noexcept {
  // Without this test a self-move would give the reference back and then lose the record.
  if (this != &other) {
    arc_release(raw_.shared);
    raw_ = other.raw_;
    other.raw_ = ffi::PluginHandle{};
  }
  return *this;
}

PluginHandle::~PluginHandle() {
  arc_release(raw_.shared);
}

PluginHandle PluginHandle::clone() const noexcept {
  ffi::PluginHandle copy = raw_;
  copy.shared = arc_clone(raw_.shared);
  return PluginHandle(copy);
}

ffi::PluginHandle PluginHandle::release() && noexcept {
  ffi::PluginHandle raw = raw_;
  raw_ = ffi::PluginHandle{};
  return raw;
}

std::uint64_t PluginHandle::strong_count() const noexcept {
  return raw_.shared.table == nullptr ? 0 : arc_strong_count(raw_.shared);
}

PluginHandle plugin_handle_new(void* context, PluginRelease release,
                               ffi::kx_plugin_symbol_fn symbol_callback) {
  ffi::PluginShared shared{context, release};
  ffi::PluginHandle raw{};
  try {
    raw.shared = detail::ArcOps<ffi::PluginShared>::make(arc_table<ffi::PluginShared>(), shared);
  } catch (const std::bad_alloc&) {
    // The context is taken over from the moment of the call: when no memory is found it is
    // released here, so the caller must not release it after the exception.
    ElementTraits<ffi::PluginShared>::destroy(shared);
    throw;
  }
  raw.symbol_callback = symbol_callback;
  return PluginHandle::adopt(raw);
}

}  // namespace kestrix
