#pragma once

// The storage that what a module hands back owns beside the lists a walk enters: the blocks of its
// vectors (sizes, bytes, texts, lists of texts) and the holders of shared buffers. A module that
// copies a record where it should have made or cloned one hands the engine the same block twice, and
// each place would be released: so each block is owned once, and a shared buffer is held in no more
// places than the references it counts.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/ffi.h"

namespace kestrix::detail {

// Addresses met: the first few in a list of the set's own, looked through one by one (most values
// hold only a few), more in an open-addressed table that grows fourfold. May throw std::bad_alloc.
class AddressSet {
 public:
  // False when the address was there already.
  bool insert(const void* address) {
    if (table_.empty()) {
      const auto few = std::span(few_).first(count_);
      if (std::find(few.begin(), few.end(), address) != few.end()) return false;
      if (count_ < kFew) {
        few_[count_++] = address;
        return true;
      }
      grow();
    } else if ((count_ + 1) * 4 > table_.size() * 3) {
      grow();
    }
    return place(table_, address);
  }

 private:
  static constexpr std::size_t kFew = 16;

  static std::size_t slot_of(const void* address, std::size_t mask) noexcept {
    // Blocks and records are 8-byte aligned as a rule: the low bits say little. Fibonacci hashing
    // spreads the rest.
    return static_cast<std::size_t>(
               (reinterpret_cast<std::uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull >> 32) &
           mask;
  }
  bool place(std::vector<const void*>& table, const void* address) noexcept {
    const std::size_t mask = table.size() - 1;
    for (std::size_t slot = slot_of(address, mask);; slot = (slot + 1) & mask) {
      if (table[slot] == address) return false;
      if (table[slot] == nullptr) {
        table[slot] = address;
        ++count_;
        return true;
      }
    }
  }
  void grow() {
    std::vector<const void*> larger(table_.empty() ? 4 * kFew : table_.size() * 4, nullptr);
    count_ = 0;
    if (table_.empty()) {
      for (const void* address : few_) place(larger, address);
    } else {
      for (const void* address : table_) {
        if (address != nullptr) place(larger, address);
      }
    }
    table_ = std::move(larger);
  }

  std::array<const void*, kFew> few_;  // the first count_ addresses, until the table is made
  std::vector<const void*> table_;
  std::size_t count_ = 0;
};

// Whether two vectors own the same block: of one record, they are told apart without a table.
inline bool same_block(const ffi::FfiVec& one, const ffi::FfiVec& other) noexcept {
  return one.data == other.data && one.capacity != 0 && other.capacity != 0 && !vec_is_borrowed(one.table);
}

class OwnedStorage {
 public:
  // False when the vector's block was owned before. A vector with no block, or over another
  // record's storage (releasing it does nothing), owns nothing.
  bool own(const ffi::FfiVec& vec) {
    if (vec.capacity == 0 || vec.data == nullptr || vec_is_borrowed(vec.table)) return true;
    return blocks_.insert(vec.data);
  }
  // The same for each text of a list that own() took, `texts_per_item` to an item.
  bool own_texts(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
    const std::span texts(static_cast<const ffi::FfiString*>(list.data),
                          static_cast<std::size_t>(list.length * texts_per_item));
    return std::all_of(texts.begin(), texts.end(), [this](const ffi::FfiString& text) { return own(text); });
  }
  // A holder of a shared buffer: met more than once, it is counted at the end.
  void hold(const ffi::FfiArc& holder) {
    if (buffer_is_borrowed(holder) || buffers_.insert(holder.value)) return;
    repeated_.push_back(&holder);
  }
  // Whether no shared buffer is held in more places than its count of references.
  bool buffers_counted();

 private:
  AddressSet blocks_;
  AddressSet buffers_;
  std::vector<const ffi::FfiArc*> repeated_;  // each holder met after the first of its buffer
};

inline bool OwnedStorage::buffers_counted() {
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
