#pragma once

// The checks of a description a module hands back (a contract, a deferred output), for the answer
// that holds it: its blocks and those the answer holds beside it are owned together.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>

#include "kestrix/ffi.h"
#include "list_walk.hpp"

namespace kestrix::detail {

// How a description holds its components, for the walks of list_walk.hpp.
struct DescLists {
  using Record = ffi::ValueTypeDesc;
  static std::span<const ffi::ValueTypeDesc> nested(const ffi::ValueTypeDesc& desc) noexcept;
  static std::uint64_t nested_bytes(const ffi::ValueTypeDesc& desc) noexcept {
    return desc.u.composite.capacity * sizeof(ffi::ValueTypeDesc);
  }
  static std::expected<void, std::string> check(const ffi::ValueTypeDesc& desc);
  static bool own(const ffi::ValueTypeDesc& desc, OwnedStorage& storage);
};

// Checks a description, and what the answer holds beside it (check_received). Records are checked
// in the order of a walk that takes each record before its components, components in order: the
// first fault in that order is the one reported, however deep the description nests. May throw
// std::bad_alloc.
template <class OwnRest = NothingElse>
std::expected<void, ReceivedFault> check_desc_received(const ffi::ValueTypeDesc& desc,
                                                       OwnRest&& own_rest = {}) {
  // Every call's contract is checked, and is as a rule a single record: checked as one, at once.
  if (desc.tag == ffi::FFI_DESC_COMPOSITE) return check_received<DescLists>(desc, "description", own_rest);
  if (auto valid = DescLists::check(desc); !valid)
    return std::unexpected(ReceivedFault{Refusal{std::move(valid.error())}});
  if constexpr (!std::is_same_v<std::remove_cvref_t<OwnRest>, NothingElse>) {
    OwnedStorage storage;
    DescLists::own(desc, storage);  // the first block met
    // A description holds no buffer: whatever the rest holds, it holds once.
    if (auto rest = own_rest(storage); !rest)
      return std::unexpected(ReceivedFault{Refusal{std::move(rest.error())}, true});
  }
  return {};
}

}  // namespace kestrix::detail
