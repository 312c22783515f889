#pragma once

// The storage that what a module hands back owns: every block of it (the lists a walk enters, boxes,
// the blocks of its vectors: sizes, bytes, texts, lists of texts, a shared buffer's bytes) and the
// holders of shared values. A module that copies a record where it should have made or cloned one,
// or writes one block into records of two kinds, hands the engine the same block twice, and each
// place would release it: so each block is owned once, by the address it starts at, whatever holds
// it, and a shared value is held in no more places than the references it counts.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/ffi.h"

namespace kestrix::detail {

// Addresses met, each as a block or as a shared value's holder: the first few in a list of the
// set's own, looked through one by one (most values hold only a few); more in an open-addressed
// table, at first one of the set's own too, then on the heap. May throw std::bad_alloc.
class AddressSet {
 public:
  enum class Kind : std::uint8_t { kBlock, kHolder };
  // What an address was met as before.
  enum class Met : std::uint8_t { kNew, kBlock, kHolder };

  AddressSet() noexcept = default;
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;

  // Adds an address not met before as `kind`.
  Met insert(const void* address, Kind kind) {
    if (size_ == 0) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (few_[i] == address) return met_as(few_kinds_[i]);
      }
      if (count_ < kFew) {
        few_[count_] = address;
        few_kinds_[count_] = kind;
        ++count_;
        return Met::kNew;
      }
      grow();
    } else if ((count_ + 1) * 4 > size_ * 3) {
      grow();
    }
    return place(address, kind);
  }

 private:
  static constexpr std::size_t kFew = 16;
  static constexpr std::size_t kNearTable = 64;     // slots of the table in the set itself
  static constexpr std::size_t kLargeTable = 4096;  // slots

  static Met met_as(Kind kind) noexcept { return kind == Kind::kHolder ? Met::kHolder : Met::kBlock; }

  // Blocks and records are 8-byte aligned as a rule: the low bits say little. Fibonacci hashing
  // spreads the rest, and its top bits pick the slot: a table twice as large puts what lay in one
  // slot in one of the two that take its place, so growing writes the larger table in order.
  std::size_t slot_of(const void* address) const noexcept {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull >> shift_);
  }
  Met place(const void* address, Kind kind) noexcept {
    const std::size_t mask = size_ - 1;
    for (std::size_t slot = slot_of(address);; slot = (slot + 1) & mask) {
      if (slots_[slot] == address) return met_as(kinds_[slot]);
      if (slots_[slot] == nullptr) {
        slots_[slot] = address;
        kinds_[slot] = kind;
        ++count_;
        return Met::kNew;
      }
    }
  }

  void grow() {
    // The set's own table first; then fourfold while the table is small, twofold from kLargeTable
    // on: a table of many addresses takes no more than twice the room they need, and stays clear of
    // the allocations a system maps afresh every time.
    const bool first = size_ == 0;
    const std::size_t size = first ? kNearTable : size_ * (size_ < kLargeTable ? 4 : 2);
    std::unique_ptr<const void*[]> larger;
    const void** slots = near_slots_.data();
    Kind* kinds = near_kinds_.data();
    if (!first) {
      // The slots, then a kind for each; only the slots are read before they are written.
      larger = std::make_unique_for_overwrite<const void*[]>(size + size / sizeof(void*));
      slots = larger.get();
      kinds = reinterpret_cast<Kind*>(slots + size);
    }
    std::memset(slots, 0, size * sizeof(void*));
    const void* const* const old_slots = std::exchange(slots_, slots);
    const Kind* const old_kinds = std::exchange(kinds_, kinds);
    const std::size_t old_size = std::exchange(size_, size);
    const std::unique_ptr<const void*[]> old_heap = first ? nullptr : std::exchange(heap_, std::move(larger));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    count_ = 0;
    if (first) {
      for (std::size_t i = 0; i < kFew; ++i) place(few_[i], few_kinds_[i]);
      return;
    }
    for (std::size_t slot = 0; slot < old_size; ++slot) {
      if (old_slots[slot] != nullptr) place(old_slots[slot], old_kinds[slot]);
    }
  }

  std::array<const void*, kFew> few_;  // the first count_ addresses, until a table is made
  std::array<Kind, kFew> few_kinds_;
  std::array<const void*, kNearTable> near_slots_;
  std::array<Kind, kNearTable> near_kinds_;
  const void** slots_ = nullptr;  // size_ of them: near_slots_ or the heap's
  Kind* kinds_ = nullptr;
  std::unique_ptr<const void*[]> heap_;  // size_ slots, then size_ kinds
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // of a hash, to its slot
  std::size_t count_ = 0;
};

class OwnedStorage {
 public:
  // False when the block was met before, whatever held it.
  bool own_block(const void* block) {
    return met_.insert(block, AddressSet::Kind::kBlock) == AddressSet::Met::kNew;
  }
  // The same for a vector's block. A vector with no block, or over another record's storage
  // (releasing it does nothing), owns nothing.
  bool own(const ffi::FfiVec& vec) {
    if (vec.capacity == 0 || vec.data == nullptr || vec_is_borrowed(vec.table)) return true;
    return own_block(vec.data);
  }
  // The same for each text of a list that own() took, `texts_per_item` to an item.
  bool own_texts(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
    const std::span texts(static_cast<const ffi::FfiString*>(list.data),
                          static_cast<std::size_t>(list.length * texts_per_item));
    return std::all_of(texts.begin(), texts.end(), [this](const ffi::FfiString& text) { return own(text); });
  }
  // A list and each of its texts.
  bool own_text_list(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
    return own(list) && own_texts(list, texts_per_item);
  }
  // A holder of a shared value: false where the value lies at a block met before. Met again as a
  // holder, it is counted at the end (holders_counted).
  bool hold(const ffi::FfiArc& holder) { return hold_value(holder) != Held::kClash; }
  // A holder of a tensor's buffer: also the buffer's bytes, the first time it is met.
  bool hold_buffer(const ffi::FfiArc& holder) {
    switch (hold_value(holder)) {
      case Held::kFirst:
        return own(*static_cast<const ffi::FfiVec*>(holder.value));
      case Held::kClash:
        return false;
      default:
        return true;
    }
  }
  // Whether no shared value is held in more places than its count of references.
  bool holders_counted();

 private:
  enum class Held { kFirst, kAgain, kClash, kBorrowed };
  Held hold_value(const ffi::FfiArc& holder) {
    // A borrowed holder releases nothing, and its value is another holder's.
    if (buffer_is_borrowed(holder)) return Held::kBorrowed;
    switch (met_.insert(holder.value, AddressSet::Kind::kHolder)) {
      case AddressSet::Met::kNew:
        return Held::kFirst;
      case AddressSet::Met::kHolder:
        repeated_.push_back(&holder);
        return Held::kAgain;
      case AddressSet::Met::kBlock:
        break;
    }
    return Held::kClash;
  }

  AddressSet met_;
  std::vector<const ffi::FfiArc*> repeated_;  // each holder met after the first of its value
};

inline bool OwnedStorage::holders_counted() {
  if (repeated_.empty()) return true;
  std::sort(repeated_.begin(), repeated_.end(),
            [](const ffi::FfiArc* one, const ffi::FfiArc* other) { return one->value < other->value; });
  for (std::size_t first = 0; first < repeated_.size();) {
    std::size_t end = first + 1;
    while (end < repeated_.size() && repeated_[end]->value == repeated_[first]->value) ++end;
    // The holders met after the first, and the first.
    const std::uint64_t held = end - first + 1;
    if (arc_strong_count(*repeated_[first]) < held) return false;
    first = end;
  }
  return true;
}

}  // namespace kestrix::detail
