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
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/ffi.h"

namespace kestrix::detail {

// Addresses met, each as a block or as where a shared value's holder was met, in an open-addressed
// table: at first one of the set's own, which most values never outgrow, then on the heap. May throw
// std::bad_alloc.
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
    if ((count_ + 1) * 4 > size_ * 3) grow();
    return place(address, kind);
  }

 private:
  struct HeapRelease {
    void operator()(const void** table) const noexcept { ffi_free(table); }
  };
  using HeapTable = std::unique_ptr<const void*, HeapRelease>;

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
    // on: a table of many addresses takes no more than twice the room they need.
    const bool first = size_ == 0;
    const std::size_t size = first ? kNearTable : size_ * (size_ < kLargeTable ? 4 : 2);
    HeapTable larger;
    const void** slots = near_slots_.data();
    Kind* kinds = near_kinds_.data();
    if (!first) {
      // The slots, then a kind for each; only the slots are read before they are written. From the
      // containers' heap, which keeps large blocks for the next: the C library maps a table of
      // thousands of addresses afresh every time, and its pages cost more than the table's work.
      larger.reset(
          static_cast<const void**>(ffi_allocate(size + size / sizeof(void*), sizeof(void*), false)));
      slots = larger.get();
      kinds = reinterpret_cast<Kind*>(slots + size);
    }
    std::memset(slots, 0, size * sizeof(void*));
    const void* const* const old_slots = std::exchange(slots_, slots);
    const Kind* const old_kinds = std::exchange(kinds_, kinds);
    const std::size_t old_size = std::exchange(size_, size);
    const HeapTable old_heap = first ? nullptr : std::exchange(heap_, std::move(larger));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    count_ = 0;
    if (first) return;
    for (std::size_t slot = 0; slot < old_size; ++slot) {
      if (old_slots[slot] != nullptr) place(old_slots[slot], old_kinds[slot]);
    }
  }

  std::array<const void*, kNearTable> near_slots_;
  std::array<Kind, kNearTable> near_kinds_;
  const void** slots_ = nullptr;  // size_ of them: near_slots_ or the heap's
  Kind* kinds_ = nullptr;
  HeapTable heap_;  // size_ slots, then size_ kinds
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
  // The same for a vector's block, where it owns one (owns_block).
  bool own(const ffi::FfiVec& vec) {
    if (!owns_block(vec)) return true;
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
  // A holder of a shared value, met at its value: false where a block of anything else starts
  // there.
  bool hold(const ffi::FfiArc& holder) { return hold_at(holder.value, holder); }
  // A holder of a tensor's buffer, met at its bytes (buffer_block). Holders met there before are
  // told apart afterwards (holders_counted).
  bool hold_buffer(const ffi::FfiArc& holder) { return hold_at(buffer_block(holder), holder); }
  // Whether two holders were met at one block: of one value, or each of its own over one block.
  bool holders_met_again() const noexcept { return holders_met_again_; }

  // Whether a vector owns a block: one with none, or over another record's storage (releasing it
  // does nothing), owns nothing.
  static bool owns_block(const ffi::FfiVec& vec) noexcept {
    return vec.capacity != 0 && vec.data != nullptr && !vec_is_borrowed(vec.table);
  }

  // Where a tensor's buffer holder is met: at the buffer's bytes where they are a block, so that
  // another holder over them is of the same buffer or holds them twice; at the buffer otherwise.
  static const void* buffer_block(const ffi::FfiArc& holder) noexcept {
    const auto& bytes = *static_cast<const ffi::FfiVec*>(holder.value);
    return owns_block(bytes) ? bytes.data : holder.value;
  }

 private:
  bool hold_at(const void* block, const ffi::FfiArc& holder) {
    // A borrowed holder releases nothing, and its value is another holder's.
    if (buffer_is_borrowed(holder)) return true;
    switch (met_.insert(block, AddressSet::Kind::kHolder)) {
      case AddressSet::Met::kNew:
        return true;
      case AddressSet::Met::kHolder:
        holders_met_again_ = true;
        return true;
      case AddressSet::Met::kBlock:
        break;
    }
    return false;
  }

  AddressSet met_;
  bool holders_met_again_ = false;
};

// Where holders of tensors' buffers were met at one block (OwnedStorage::holders_met_again), given
// every such holder of the value: whether those met at one block are all of one buffer (else its
// bytes are held twice) and no buffer is held in more places than it counts references.
enum class HoldersCounted { kCounted, kBlockHeldTwice, kBeyondCount };
inline HoldersCounted holders_counted(std::vector<const ffi::FfiArc*> holders) {
  std::erase_if(holders, [](const ffi::FfiArc* holder) { return buffer_is_borrowed(*holder); });
  const auto block = [](const ffi::FfiArc* holder) { return OwnedStorage::buffer_block(*holder); };
  std::sort(holders.begin(), holders.end(), [&](const ffi::FfiArc* one, const ffi::FfiArc* other) {
    return std::less<>()(block(one), block(other));
  });
  for (std::size_t first = 0; first < holders.size();) {
    std::size_t end = first + 1;
    for (; end < holders.size() && block(holders[end]) == block(holders[first]); ++end) {
      if (holders[end]->value != holders[first]->value) return HoldersCounted::kBlockHeldTwice;
    }
    if (end - first > 1 && arc_strong_count(*holders[first]) < end - first)
      return HoldersCounted::kBeyondCount;
    first = end;
  }
  return HoldersCounted::kCounted;
}

}  // namespace kestrix::detail
