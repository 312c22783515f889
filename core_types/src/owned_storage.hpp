#pragma once

// What an answer of a module owns, in one model:
//  - every block the answer reaches is one range of bytes [start, end): a list the walk enters, a
//    box, a vector's capacity of elements, a shared value's record and a tensor buffer's bytes. A
//    range is the answer's (the engine releases it with the answer) or the engine's (the record and
//    bytes of a buffer the engine shared or lent: the handed input's, a loop row's, any at all). No
//    range of the answer may overlap another range, the engine's included: a block held in two
//    places, or inside another block, or inside the engine's bytes, would be freed twice or inside
//    another. Ranges of the engine may overlap each other: views of one buffer, lent to two threads.
//  - every buffer reference is one count: the answer holds a buffer in no more places than the
//    references the module holds of it (module_references). Those of the engine's buffers are
//    counted at every hand-over, clone and release, so none of the engine's own is ever the
//    module's, and an answer holding a holder the module no longer owns is refused.
// Every refusal of a block held twice or beyond its count follows from these two rules.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/ffi.h"
#include "kestrix/support/os/memory.hpp"

namespace kestrix::detail {

// Storage for the tables of one check. One of up to kKeptBytes comes from the containers' heap,
// which keeps it for the thread's next check: an answer of some ten thousand blocks is checked with
// no page mapped afresh. A larger one (an answer of hundreds of thousands of blocks) comes straight
// from the system, and goes back to it when the check ends: kept, one answer of a million tensors
// would leave the process larger for good, and every thread that met one would keep its own.
class TableBlock {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{2} << 20;

  TableBlock() noexcept = default;
  // std::bad_alloc when there is no memory.
  explicit TableBlock(std::size_t bytes) : bytes_(bytes) {
    memory_ = bytes <= kKeptBytes ? ffi_allocate(bytes, 1, false) : map_pages(bytes);
    if (memory_ == nullptr) throw std::bad_alloc();
  }
  TableBlock(TableBlock&& other) noexcept
      : memory_(std::exchange(other.memory_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  TableBlock& operator=(TableBlock&& other) noexcept {
    if (this != &other) {
      give_back();
      memory_ = std::exchange(other.memory_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~TableBlock() { give_back(); }

  void* get() const noexcept { return memory_; }

 private:
  void give_back() noexcept {
    if (memory_ == nullptr) return;
    if (bytes_ <= kKeptBytes) {
      ffi_free(memory_);
    } else {
      unmap_pages(memory_, bytes_);
    }
    memory_ = nullptr;
  }

  void* memory_ = nullptr;
  std::size_t bytes_ = 0;
};

// Addresses met: the blocks a walk enters (each once), and the values of shared holders with how
// many holders of each were met, in an open-addressed table: at first one of the set's own, which
// most values never outgrow, then a TableBlock. May throw std::bad_alloc.
class AddressSet {
 public:
  AddressSet() noexcept = default;
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;

  // A block at `address`: false when anything was met there before.
  bool add_block(const void* address) {
    std::uint32_t& met = *meet(address);
    if (met != kNewSlot) return false;
    met = kBlock;
    return true;
  }
  // A holder of the value at `address`: the holders of it met so far, this one included; 0 when a
  // block was met there.
  std::uint32_t meet_holder(const void* address) {
    std::uint32_t& holders = *meet(address);
    if (holders == kBlock) return 0;
    if (holders == kNewSlot) holders = 0;
    return ++holders;
  }

 private:
  static constexpr std::size_t kNearTable = 64;     // slots of the table in the set itself
  static constexpr std::size_t kLargeTable = 4096;  // slots
  static constexpr std::uint32_t kNewSlot = UINT32_MAX;
  static constexpr std::uint32_t kBlock = UINT32_MAX - 1;

  // Blocks and records are 8-byte aligned as a rule: the low bits say little. Fibonacci hashing
  // spreads the rest, and its top bits pick the slot: a table twice as large puts what lay in one
  // slot in one of the two that take its place, so growing writes the larger table in order.
  std::size_t slot_of(const void* address) const noexcept {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(address) >> 3) * 0x9E3779B97F4A7C15ull >> shift_);
  }
  // The count of the slot of `address`, kNewSlot where it was not met before (it is now).
  std::uint32_t* meet(const void* address) {
    if ((count_ + 1) * 4 > size_ * 3) grow();
    return place(address, kNewSlot);
  }
  std::uint32_t* place(const void* address, std::uint32_t fresh) noexcept {
    const std::size_t mask = size_ - 1;
    for (std::size_t slot = slot_of(address);; slot = (slot + 1) & mask) {
      if (slots_[slot] == address) return &counts_[slot];
      if (slots_[slot] == nullptr) {
        slots_[slot] = address;
        counts_[slot] = fresh;
        ++count_;
        return &counts_[slot];
      }
    }
  }

  void grow() {
    // The set's own table first; then fourfold while the table is small, twofold from kLargeTable
    // on: a table of many addresses takes no more than twice the room they need.
    const bool first = size_ == 0;
    const std::size_t size = first ? kNearTable : size_ * (size_ < kLargeTable ? 4 : 2);
    TableBlock larger;
    const void** slots = near_slots_.data();
    std::uint32_t* counts = near_counts_.data();
    if (!first) {
      // The slots, then a count for each; only the slots are read before they are written.
      larger = TableBlock(size * (sizeof(void*) + sizeof(std::uint32_t)));
      slots = static_cast<const void**>(larger.get());
      counts = reinterpret_cast<std::uint32_t*>(slots + size);
    }
    std::memset(slots, 0, size * sizeof(void*));
    const void* const* const old_slots = std::exchange(slots_, slots);
    const std::uint32_t* const old_counts = std::exchange(counts_, counts);
    const std::size_t old_size = std::exchange(size_, size);
    const TableBlock old_heap = first ? TableBlock() : std::exchange(heap_, std::move(larger));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    count_ = 0;
    if (first) return;
    for (std::size_t slot = 0; slot < old_size; ++slot) {
      if (old_slots[slot] != nullptr) place(old_slots[slot], old_counts[slot]);
    }
  }

  std::array<const void*, kNearTable> near_slots_;
  std::array<std::uint32_t, kNearTable> near_counts_;
  const void** slots_ = nullptr;  // size_ of them: near_slots_ or the heap's
  std::uint32_t* counts_ = nullptr;
  TableBlock heap_;  // size_ slots, then size_ counts
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // of a hash, to its slot
  std::size_t count_ = 0;
};

// The ranges of bytes of the blocks met, each [start, end) and the answer's or the engine's, and
// whether any range of the answer overlaps another: told by sorting them by where they start, once
// the walk that meets them is over. May throw std::bad_alloc.
class RangeList {
 public:
  RangeList() noexcept = default;
  RangeList(const RangeList&) = delete;
  RangeList& operator=(const RangeList&) = delete;

  // A block of `bytes` (checked to lie within an address space, and more than none) at `start`, the
  // engine's (`engines`) or the answer's.
  void add(const void* start, std::uint64_t bytes, bool engines = false) {
    if (count_ == capacity_) grow();
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    if (count_ == 0) first_ = at;
    differing_ |= at ^ first_;
    ranges_[count_++] = Range{at, (at + bytes) | (engines ? kEngines : 0)};
  }

  // Whether no range of the answer added so far overlaps another range. Those added since the last
  // call are sorted in with those before, which were.
  bool apart() {
    if (count_ == sorted_) return true;
    if (sorted_ != 0 && count_ - sorted_ <= kFewRanges) {
      insert_sorted(sorted_);
    } else if (count_ <= kManyRanges) {
      std::sort(ranges_, ranges_ + count_,
                [](const Range& one, const Range& other) { return one.start < other.start; });
    } else {
      sort_all();
    }
    sorted_ = count_;
    // In order of their starts, a range overlaps one before it exactly when it starts before that
    // one's end: the answer's may reach no range at all, the engine's none of the answer's.
    std::uintptr_t answers_reached = 0;
    std::uintptr_t reached = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const Range range = ranges_[i];
      const std::uintptr_t end = range.end & ~kEngines;
      const bool engines = (range.end & kEngines) != 0;
      if (range.start < answers_reached || (!engines && range.start < reached)) return false;
      reached = std::max(reached, end);
      if (!engines) answers_reached = std::max(answers_reached, end);
    }
    return true;
  }

 private:
  struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
  };
  // Marks a range's end as the engine's: no address space reaches that bit.
  static constexpr std::uintptr_t kEngines = std::uintptr_t{1} << 63;
  static constexpr std::size_t kNearRanges = 64;   // in the list itself
  static constexpr std::size_t kFewRanges = 16;    // added to sorted ones: sorted in one by one
  static constexpr std::size_t kManyRanges = 512;  // sorted a digit at a time
  static constexpr std::size_t kLargeList = 4096;
  static constexpr unsigned kDigitBits = 11;
  static constexpr std::uintptr_t kDigitMask = (std::uintptr_t{1} << kDigitBits) - 1;
  using Counts = std::array<std::uint32_t, std::size_t{1} << kDigitBits>;

  // Ranges from `from` on, each into its place among those before it.
  void insert_sorted(std::size_t from) noexcept {
    for (std::size_t i = from; i < count_; ++i) {
      const Range next = ranges_[i];
      std::size_t at = i;
      for (; at > 0 && ranges_[at - 1].start > next.start; --at) ranges_[at] = ranges_[at - 1];
      ranges_[at] = next;
    }
  }

  // Every range, by its start: a digit of kDigitBits at a time from the lowest, each pass a stable
  // scatter into the other half of the storage; digits above the highest bit in which starts differ,
  // and digits all of them share, are left out. Linear in the ranges: an answer of a million blocks
  // takes a few passes.
  void sort_all() {
    const auto digits = static_cast<unsigned>((std::bit_width(differing_) + kDigitBits - 1) / kDigitBits);
    if (digits == 0) return;  // all at one start: the scan tells
    const auto counts = std::make_unique<Counts[]>(digits);
    switch (digits) {
      case 1:
        count_digits<1>(counts.get());
        break;
      case 2:
        count_digits<2>(counts.get());
        break;
      case 3:
        count_digits<3>(counts.get());
        break;
      case 4:
        count_digits<4>(counts.get());
        break;
      case 5:
        count_digits<5>(counts.get());
        break;
      default:
        count_digits<6>(counts.get());
    }
    TableBlock other_block(count_ * sizeof(Range));
    Range* from = ranges_;
    Range* to = static_cast<Range*>(other_block.get());
    for (unsigned d = 0; d < digits; ++d) {
      Counts& count = counts[d];
      const unsigned shift = kDigitBits * d;
      if (count[from[0].start >> shift & kDigitMask] == count_) continue;  // one digit for all
      std::uint32_t place = 0;
      for (std::uint32_t& bucket : count) place += std::exchange(bucket, place);
      for (std::size_t i = 0; i < count_; ++i) to[count[from[i].start >> shift & kDigitMask]++] = from[i];
      std::swap(from, to);
    }
    if (from != ranges_) std::memcpy(ranges_, from, count_ * sizeof(Range));
  }

  // How many starts have each value of each of the lowest `Digits` digits, in one pass.
  template <unsigned Digits>
  void count_digits(Counts* counts) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uintptr_t start = ranges_[i].start;
      for (unsigned d = 0; d < Digits; ++d) ++counts[d][start >> (kDigitBits * d) & kDigitMask];
    }
  }

  void grow() {
    // Fourfold while the list is small, twofold from kLargeList on.
    const std::size_t capacity = capacity_ * (capacity_ < kLargeList ? 4 : 2);
    if (capacity > UINT32_MAX) throw std::bad_alloc();  // counted in 32 bits when sorted
    TableBlock larger(capacity * sizeof(Range));
    auto* ranges = static_cast<Range*>(larger.get());
    std::memcpy(ranges, ranges_, count_ * sizeof(Range));
    ranges_ = ranges;
    capacity_ = capacity;
    heap_ = std::move(larger);
  }

  std::array<Range, kNearRanges> near_;
  Range* ranges_ = near_.data();
  std::size_t count_ = 0;
  std::size_t sorted_ = 0;  // the first ones, sorted at the last apart()
  std::size_t capacity_ = kNearRanges;
  std::uintptr_t first_ = 0;      // the first range's start
  std::uintptr_t differing_ = 0;  // the bits in which some start differs from it
  TableBlock heap_;
};

// Holders met, in order: the first ones in the list itself (an answer holds a few as a rule), the
// rest in a vector. May throw std::bad_alloc.
class HolderList {
 public:
  void add(const ffi::FfiArc* holder) {
    if (near_count_ < near_.size()) {
      near_[near_count_++] = holder;
    } else {
      far_.push_back(holder);
    }
  }
  template <class Each>
  void for_each(Each&& each) const {
    for (std::size_t i = 0; i < near_count_; ++i) each(near_[i]);
    for (const ffi::FfiArc* holder : far_) each(holder);
  }

 private:
  std::array<const ffi::FfiArc*, 16> near_;
  std::size_t near_count_ = 0;
  std::vector<const ffi::FfiArc*> far_;
};

class OwnedStorage {
 public:
  // A block the walk enters (a list, a box) at `block`: false when anything was met there before.
  // Whether blocks met at other addresses overlap it is told by ranges_apart().
  bool own_block(const void* block, std::uint64_t bytes) {
    if (!met_.add_block(block)) return false;
    ranges_.add(block, bytes);
    return true;
  }
  // A vector's block of elements of `element_size` bytes, where it owns one (owns_block). Its range
  // alone is kept: nothing is read through it, so a block met twice is told with the others by
  // ranges_apart(). Always true: the same form as the others.
  bool own(const ffi::FfiVec& vec, std::uint64_t element_size) {
    if (owns_block(vec)) ranges_.add(vec.data, vec.capacity * element_size);
    return true;
  }
  // The same for each text of a list that own() took, `texts_per_item` to an item.
  bool own_texts(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
    const std::span texts(static_cast<const ffi::FfiString*>(list.data),
                          static_cast<std::size_t>(list.length * texts_per_item));
    for (const ffi::FfiString& text : texts) own(text, 1);
    return true;
  }
  // A list and each of its texts.
  bool own_text_list(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
    return own(list, sizeof(ffi::FfiString) * texts_per_item) && own_texts(list, texts_per_item);
  }
  // A holder of a module's shared value of `value_bytes`: its record is one range, met once
  // however many holders share it, and no more holders than it counts references.
  bool hold(const ffi::FfiArc& holder, std::uint64_t value_bytes) {
    const std::uint32_t holders = met_.meet_holder(holder.value);
    if (!counted(holder, holders)) return false;
    if (holders == 1) ranges_.add(holder.value, value_bytes);
    return true;
  }
  // A holder of a tensor's buffer: the buffer's record and its bytes are a range each, the engine's
  // where the buffer is, and no more holders than the module's references to it.
  bool hold_buffer(const ffi::FfiArc& holder) {
    const std::uint32_t holders = met_.meet_holder(holder.value);
    if (!counted(holder, holders)) return false;
    const bool handed = is_handed(holder);
    if (handed) handed_.add(&holder);
    if (holders != 1) return true;
    const bool engines = handed || is_engine_buffer(holder);
    ranges_.add(holder.value, sizeof(ffi::FfiVec), engines);
    const auto& bytes = *static_cast<const ffi::FfiVec*>(holder.value);
    if (bytes.capacity != 0 && bytes.data != nullptr)
      ranges_.add(bytes.data, bytes.capacity, engines || vec_is_borrowed(bytes.table));
    return true;
  }
  // Whether no range of the answer overlaps another range.
  bool ranges_apart() { return ranges_.apart(); }
  // Whether a value is held in more places than the module's references to it.
  bool beyond_count() const noexcept { return beyond_count_; }
  // Makes every holder met of a buffer handed to the module the engine's again (take_from_module),
  // once the answer that holds them is taken.
  void take_handed() noexcept {
    handed_.for_each([](const ffi::FfiArc* holder) { take_from_module(*const_cast<ffi::FfiArc*>(holder)); });
  }

  // Whether a vector owns a block: one with none, or over another record's storage (releasing it
  // does nothing), owns nothing.
  static bool owns_block(const ffi::FfiVec& vec) noexcept {
    return vec.capacity != 0 && vec.data != nullptr && !vec_is_borrowed(vec.table);
  }
  // Whether `holders` holders of one value are within the module's references to it (a borrowed
  // holder, which releases nothing, is no reference); false too where a block starts at the value.
  static bool holders_within(const ffi::FfiArc& holder, std::uint64_t holders) noexcept {
    if (buffer_is_borrowed(holder)) return true;
    // One holder of a module's own value is its reference; a handed one may have been given up.
    return (holders == 1 && !is_handed(holder)) || module_references(holder) >= holders;
  }

 private:
  // False where a block starts at the value; holders beyond its count are told once every block
  // is known (beyond_count), a block held twice first.
  bool counted(const ffi::FfiArc& holder, std::uint32_t holders) {
    if (holders == 0) return false;
    if (!holders_within(holder, holders)) beyond_count_ = true;
    return true;
  }

  AddressSet met_;
  RangeList ranges_;
  bool beyond_count_ = false;
  HolderList handed_;  // the holders met of buffers handed to the module
};

}  // namespace kestrix::detail
