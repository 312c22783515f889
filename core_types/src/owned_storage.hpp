#pragma once

// The storage that what a module hands back owns: every block of it (the lists a walk enters, boxes,
// the blocks of its vectors: sizes, bytes, texts, lists of texts, a shared buffer's bytes and its
// holder's own record) and the holders of shared values. A module that copies a record where it
// should have made or cloned one, or writes one block into records of two kinds, hands the engine
// the same block twice, and each place would release it: so each block is owned once, as the range
// of bytes it spans (a vector's capacity of elements, a box's or a holder's one record), no two of
// which may overlap at all, whatever holds them; and a shared value is held in no more places than
// the references the module could give it.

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

// Storage for the tables of one check. A small one comes from the containers' heap, which keeps it
// for the thread's next call; a larger one (an answer of many thousand blocks) straight from the
// system, and goes back to it when the check ends: kept, one answer of a million tensors would leave
// the process larger for good, and every thread that met one would keep its own.
class TableBlock {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{256} << 10;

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

// Addresses met, each as a block or as where a shared value's holder was met, in an open-addressed
// table: at first one of the set's own, which most values never outgrow, then a TableBlock. May throw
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
    TableBlock larger;
    const void** slots = near_slots_.data();
    Kind* kinds = near_kinds_.data();
    if (!first) {
      // The slots, then a kind for each; only the slots are read before they are written.
      larger = TableBlock(size * (sizeof(void*) + sizeof(Kind)));
      slots = static_cast<const void**>(larger.get());
      kinds = reinterpret_cast<Kind*>(slots + size);
    }
    std::memset(slots, 0, size * sizeof(void*));
    const void* const* const old_slots = std::exchange(slots_, slots);
    const Kind* const old_kinds = std::exchange(kinds_, kinds);
    const std::size_t old_size = std::exchange(size_, size);
    const TableBlock old_heap = first ? TableBlock() : std::exchange(heap_, std::move(larger));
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
  TableBlock heap_;  // size_ slots, then size_ kinds
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // of a hash, to its slot
  std::size_t count_ = 0;
};

// The ranges of bytes of the blocks met, each [start, end), and whether any two overlap: told by
// sorting them by where they start, once the walk that meets them is over. May throw std::bad_alloc.
class RangeList {
 public:
  RangeList() noexcept = default;
  RangeList(const RangeList&) = delete;
  RangeList& operator=(const RangeList&) = delete;

  // A block of `bytes` (checked to lie within an address space) at `start`.
  void add(const void* start, std::uint64_t bytes) {
    if (count_ == capacity_) grow();
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    if (count_ == 0) first_ = at;
    differing_ |= at ^ first_;
    ranges_[count_++] = Range{at, at + bytes};
  }

  // Whether no two ranges added so far overlap. Those added since the last call are sorted in with
  // those before, which were.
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
    std::uintptr_t reached = ranges_[0].end;
    for (std::size_t i = 1; i < count_; ++i) {
      if (ranges_[i].start < reached) return false;
      reached = std::max(reached, ranges_[i].end);
    }
    return true;
  }

 private:
  struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
  };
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

// References to a buffer that the engine holds itself beside those it handed a module (the run's
// input, held on elsewhere): none of them is the module's to hand back.
struct EngineReferences {
  const void* value = nullptr;  // of the buffer's holders; none when null
  std::uint64_t count = 0;
};

class OwnedStorage {
 public:
  // False when a block was met before at `block`, whatever held it. Whether blocks met at other
  // addresses overlap it is told by ranges_apart().
  bool own_block(const void* block, std::uint64_t bytes) {
    if (met_.insert(block, AddressSet::Kind::kBlock) != AddressSet::Met::kNew) return false;
    ranges_.add(block, bytes);
    return true;
  }
  // A vector's block of elements of `element_size` bytes, where it owns one (owns_block). Its range
  // alone is kept: nothing is read through it, so a block met twice is told with the others by
  // ranges_apart(), and the table serves the lists a walk enters and the holders. Always true: the
  // same form as the others.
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
  // A holder of a shared value of `value_bytes`, met at its value: false where a block of anything
  // else starts there.
  bool hold(const ffi::FfiArc& holder, std::uint64_t value_bytes) {
    if (buffer_is_borrowed(holder)) return true;
    switch (met_.insert(holder.value, AddressSet::Kind::kHolder)) {
      case AddressSet::Met::kNew:
        ranges_.add(holder.value, value_bytes);
        return true;
      case AddressSet::Met::kHolder:
        return true;
      case AddressSet::Met::kBlock:
        break;
    }
    return false;
  }
  // A holder of a tensor's buffer, met at its bytes where they are a block, at the buffer otherwise
  // (buffer_block): another holder met there is of the same buffer or holds its bytes twice, and is
  // told apart afterwards (holders_counted). The holder's own record is a block of its own beside the
  // bytes, whatever they are.
  bool hold_buffer(const ffi::FfiArc& holder) {
    // A borrowed holder releases nothing, and its value is another holder's.
    if (buffer_is_borrowed(holder)) return true;
    const auto& bytes = *static_cast<const ffi::FfiVec*>(holder.value);
    const bool bytes_owned = owns_block(bytes);
    switch (met_.insert(bytes_owned ? bytes.data : holder.value, AddressSet::Kind::kHolder)) {
      case AddressSet::Met::kNew:
        break;
      case AddressSet::Met::kHolder:
        holders_met_again_ = true;
        return true;
      case AddressSet::Met::kBlock:
        return false;
    }
    ranges_.add(holder.value, sizeof(ffi::FfiVec));
    if (bytes_owned) ranges_.add(bytes.data, bytes.capacity);
    return true;
  }
  // Whether two holders were met at one block: of one value, or each of its own over one block.
  bool holders_met_again() const noexcept { return holders_met_again_; }
  // Whether no two blocks met so far overlap.
  bool ranges_apart() { return ranges_.apart(); }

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
  AddressSet met_;
  RangeList ranges_;
  bool holders_met_again_ = false;
};

// Where holders of tensors' buffers were met at one block (OwnedStorage::holders_met_again), given
// every such holder of the value: whether those met at one block are all of one buffer (else its
// bytes are held twice) and no buffer is held in more places than the references it counts, less
// those the engine holds itself.
enum class HoldersCounted { kCounted, kBlockHeldTwice, kBeyondCount };
inline HoldersCounted holders_counted(std::vector<const ffi::FfiArc*> holders,
                                      const EngineReferences& engine) {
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
    const std::uint64_t engines = holders[first]->value == engine.value ? engine.count : 0;
    if (end - first > 1 && arc_strong_count(*holders[first]) < end - first + engines)
      return HoldersCounted::kBeyondCount;
    first = end;
  }
  return HoldersCounted::kCounted;
}

}  // namespace kestrix::detail
