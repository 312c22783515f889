#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "ffi_table_impl.hpp"
#include "heap.hpp"
#include "kestrix/support/os/memory.hpp"
#include "kestrix/support/os/threads.hpp"

namespace kestrix {

namespace {

// The count of live allocations, kept per thread so that allocating and releasing write only
// the thread's own cache line; a read sums every slot. A slot outlives its thread (its count is
// part of the total) and is handed to the next thread that starts allocating.
struct alignas(64) CountSlot {
  std::atomic<std::int64_t> count{0};
  std::atomic<bool> taken{true};
  bool shared = false;  // written by any thread, so with atomic additions
  CountSlot* next = nullptr;
};

class CountSlots {
 public:
  CountSlot* take() noexcept {
    std::lock_guard lock(mutex_);
    for (CountSlot* slot = head_.load(std::memory_order_relaxed); slot != nullptr; slot = slot->next) {
      if (!slot->taken.load(std::memory_order_relaxed)) {
        slot->taken.store(true, std::memory_order_relaxed);
        return slot;
      }
    }
    auto* slot = new (std::nothrow) CountSlot();
    if (slot == nullptr) return &shared_;
    slot->next = head_.load(std::memory_order_relaxed);
    head_.store(slot, std::memory_order_release);
    return slot;
  }

  void give_back(CountSlot* slot) noexcept {
    if (slot == &shared_) return;
    std::lock_guard lock(mutex_);
    slot->taken.store(false, std::memory_order_relaxed);
  }

  // For threads whose own slot is gone (allocations made while the thread ends).
  CountSlot& shared() noexcept { return shared_; }

  std::int64_t total() const noexcept {
    std::int64_t sum = shared_.count.load(std::memory_order_relaxed);
    for (const CountSlot* slot = head_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
      sum += slot->count.load(std::memory_order_relaxed);
    }
    return sum;
  }

 private:
  std::mutex mutex_;
  std::atomic<CountSlot*> head_{nullptr};
  CountSlot shared_{.shared = true};
};

// Made in static storage, so that its first use (on any thread, at any time) allocates nothing, and
// never destroyed: containers may be released by static destructors of other objects.
template <class T>
T& lasting() noexcept {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}

CountSlots& count_slots() noexcept {
  return lasting<CountSlots>();
}

// This thread's slot: none yet, its own, or (once the thread's own is given back) the shared one.
// Trivial thread state (see kestrix/support/os/threads.hpp): the slot is given back by a
// ThreadExitHook when the thread ends.
KESTRIX_THREAD_STATE CountSlot* thread_slot = nullptr;
KESTRIX_THREAD_STATE bool thread_slot_gone = false;

void give_back_thread_slot(void* slot) {
  count_slots().give_back(static_cast<CountSlot*>(slot));
  thread_slot = nullptr;
  thread_slot_gone = true;
}

[[gnu::noinline]] CountSlot& first_thread_slot() noexcept {
  if (thread_slot_gone) return count_slots().shared();
  static ThreadExitHook give_back(give_back_thread_slot);
  CountSlot* slot = count_slots().take();
  // A slot that could not be given back at the thread's end would be lost: without the hook the
  // thread counts on the shared slot.
  if (slot != &count_slots().shared() && !give_back.arm(slot)) {
    count_slots().give_back(slot);
    slot = &count_slots().shared();
  }
  thread_slot = slot;
  return *slot;
}

// Only this thread writes its own slot (the shared one excepted): a plain load and store, no
// locked instruction.
inline void count_allocations(std::int64_t change) noexcept {
  CountSlot* slot = thread_slot;
  if (slot == nullptr) slot = &first_thread_slot();
  if (slot->shared) {
    slot->count.fetch_add(change, std::memory_order_relaxed);
    return;
  }
  slot->count.store(slot->count.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

constexpr std::size_t kLargeBlock = std::size_t{32} << 20;

#pragma GCC visibility push(hidden)
// Internal linkage and hidden: the dynamic linker can never merge it with another module's.
const char kModuleTag = 0;
#pragma GCC visibility pop

// Large blocks come from the C library's heap, huge-page aligned, and are known by address, so
// that releasing or growing one never hands it to the other heap. Freed ones are kept for the
// next large allocation: a pipeline that stacks or copies big tensors run after run would
// otherwise pay for fresh pages (faults and zeroing) every time. The kept ones are bounded in
// count and bytes; anything beyond goes back to the system at once.
class LargeBlocks {
 public:
  // A kept block of about `bytes`, or null.
  void* take(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    std::size_t best = kSlots;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t size = kept_[i].size;
      if (size >= bytes && size / 2 <= bytes && (best == kSlots || size < kept_[best].size)) best = i;
    }
    if (best == kSlots) return nullptr;
    void* memory = kept_[best].memory;
    kept_bytes_ -= kept_[best].size;
    kept_[best] = kept_[--count_];
    remember(memory);
    return memory;
  }

  // A fresh huge-page aligned block of `bytes`, or null.
  void* fresh(std::size_t bytes) noexcept {
    void* memory = allocate_huge_page_block(bytes);
    if (memory == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    remember(memory);
    return memory;
  }

  // The usable size of a live large block, or 0 when `memory` is not one.
  std::size_t size_of(void* memory) noexcept {
    if (!maybe_large(memory)) return 0;
    std::lock_guard lock(mutex_);
    return live_.contains(memory) ? huge_page_block_size(memory) : 0;
  }

  // Keeps or frees a live large block; false when `memory` is not one.
  bool release(void* memory) noexcept {
    if (!maybe_large(memory)) return false;
    std::unique_lock lock(mutex_);
    if (live_.erase(memory) == 0) return false;
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer every block goes back at once, so a use after release is caught.
    const std::size_t size = huge_page_block_size(memory);
    if (count_ < kSlots && kept_bytes_ + size <= kMaxKeptBytes) {
      kept_[count_++] = Block{memory, size};
      kept_bytes_ += size;
      return true;
    }
#endif
    lock.unlock();
    release_huge_page_block(memory);
    return true;
  }

 private:
  struct Block {
    void* memory;
    std::size_t size;
  };
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{512} << 20;

  // Large blocks are only ever huge-page aligned; other memory is not looked up.
  static bool maybe_large(void* memory) noexcept {
    return reinterpret_cast<std::uintptr_t>(memory) % kHugePageSize == 0;
  }

  void remember(void* memory) noexcept {
    try {
      live_.insert(memory);
    } catch (...) {
      fatal_error("Kestrix: memory allocation for the large block table failed");
    }
  }

  std::mutex mutex_;
  std::unordered_set<void*> live_;
  Block kept_[kSlots] = {};
  std::size_t count_ = 0;
  std::size_t kept_bytes_ = 0;
};

LargeBlocks& large_blocks() noexcept {
  return lasting<LargeBlocks>();
}

[[noreturn]] void allocation_failed(std::uint64_t count, std::uint64_t element_size) noexcept {
  char line[128];
  std::snprintf(line, sizeof line, "Kestrix: memory allocation of %llu elements of %llu bytes failed",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(element_size));
  fatal_error(line);
}

std::size_t checked_byte_size(std::uint64_t count, std::uint64_t element_size) noexcept {
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (element_size != 0 && count > kLimit / element_size) allocation_failed(count, element_size);
  return static_cast<std::size_t>(count * element_size);
}

}  // namespace

void fatal_error(std::string_view message) noexcept {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::int64_t ffi_live_allocations() noexcept {
  return count_slots().total();
}

namespace detail {

const void* module_tag() noexcept {
  return &kModuleTag;
}

void* ffi_allocate(std::uint64_t count, std::uint64_t element_size, bool zeroed) noexcept {
  std::size_t bytes = checked_byte_size(count, element_size);
  if (bytes == 0) bytes = 1;
  void* memory = nullptr;
  if (bytes >= kLargeBlock && !zeroed) {
    memory = large_blocks().take(bytes);
    if (memory == nullptr) memory = large_blocks().fresh(bytes);
  } else {
    memory = zeroed ? heap::allocate_zeroed(bytes) : heap::allocate(bytes);
  }
  if (memory == nullptr) allocation_failed(count, element_size);
  count_allocations(1);
  return memory;
}

void* ffi_reallocate(void* old, std::uint64_t count, std::uint64_t element_size) noexcept {
  std::size_t bytes = checked_byte_size(count, element_size);
  if (bytes == 0) bytes = 1;
  if (const std::size_t old_size = large_blocks().size_of(old); old_size != 0) {
    void* memory = large_blocks().take(bytes);
    if (memory == nullptr) memory = large_blocks().fresh(bytes);
    if (memory == nullptr) allocation_failed(count, element_size);
    std::memcpy(memory, old, std::min(old_size, bytes));
    large_blocks().release(old);
    return memory;
  }
  void* memory = heap::reallocate(old, bytes);
  if (memory == nullptr) allocation_failed(count, element_size);
  return memory;
}

void ffi_free(void* memory) noexcept {
  count_allocations(-1);
  if (!large_blocks().release(memory)) heap::release(memory);
}

void vec_type_identity(ffi::FfiTypeIdentity* result) noexcept {
  result->module = module_tag();
  std::memcpy(result->key, kVecKey, sizeof kVecKey);
}

void arc_type_identity(ffi::FfiTypeIdentity* result) noexcept {
  result->module = module_tag();
  std::memcpy(result->key, kArcKey, sizeof kArcKey);
}

void box_type_identity(ffi::FfiTypeIdentity* result) noexcept {
  result->module = module_tag();
  std::memcpy(result->key, kBoxKey, sizeof kBoxKey);
}

}  // namespace detail

KESTRIX_DEFINE_VEC_TABLE(std::uint8_t)
KESTRIX_DEFINE_VEC_TABLE(std::int32_t)
KESTRIX_DEFINE_VEC_TABLE(std::uint64_t)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiOptionU64)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiVec)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiStringPair)
KESTRIX_DEFINE_ARC_TABLE(ffi::FfiVec)

ffi::FfiTypeIdentity type_identity(const ffi::FfiVecTable* table) noexcept {
  ffi::FfiTypeIdentity identity{};
  table->type_identity(&identity);
  return identity;
}

bool is_engine_vec_table(const ffi::FfiVecTable* table) noexcept {
  if (table == vec_table<std::uint8_t>() || table == vec_table<std::uint64_t>()) return true;
  const ffi::FfiTypeIdentity identity = type_identity(table);
  return identity.module == detail::module_tag() && std::memcmp(identity.key, detail::kVecKey, 16) == 0;
}

String copy_text(std::string_view text) {
  String result = String::with_capacity(text.size());
  result.append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return result;
}

ffi::FfiArc share_bytes(Vec<std::uint8_t> bytes) {
  return detail::ArcOps<ffi::FfiVec>::make(arc_table<ffi::FfiVec>(), std::move(bytes).release());
}

namespace {

constexpr std::uint8_t kBorrowedArcKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                              'a', 'r', 'c', '.', 'b', 0,   1,   0};
constexpr std::uint8_t kLentArcKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                          'a', 'r', 'c', '.', 'l', 0,   1,   0};
constexpr std::uint8_t kBorrowedVecKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                              'v', 'e', 'c', '.', 'b', 0,   1,   0};

template <const std::uint8_t* Key>
void identity_with_key(ffi::FfiTypeIdentity* result) noexcept {
  result->module = detail::module_tag();
  std::memcpy(result->key, Key, 16);
}

// A lent buffer: the lender's buffer record, read through a vector table that releases nothing,
// and a holder of the lender, given up when the last holder of the lent block goes.
struct LentBuffer {
  ffi::FfiVec buffer;  // first: holders read their value as the buffer
  ffi::FfiArc lender;
};

}  // namespace

template <>
struct ElementTraits<LentBuffer> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(LentBuffer& lent) noexcept { arc_release(lent.lender); }
};

namespace {

using LentOps = detail::ArcOps<LentBuffer>;

// Never exclusive and never taken: the lender holds the same bytes.
void* never_exclusive(const ffi::FfiArc*) noexcept {
  return nullptr;
}
void never_taken(void* result, ffi::FfiArc* holder) noexcept {
  auto* out = static_cast<std::uint8_t*>(result);
  out[0] = ffi::FFI_ERR;
  std::memcpy(out + 8, holder, sizeof(ffi::FfiArc));
}

constexpr ffi::FfiArcTable kLentBufferTable{FFI_ARC_TABLE_MASK,
                                            "kestrix shared value: strong, weak, value",
                                            &identity_with_key<kLentArcKey>,
                                            &LentOps::destroy,
                                            &LentOps::clone,
                                            &never_exclusive,
                                            &never_taken,
                                            &LentOps::strong_count,
                                            &LentOps::weak_count};

// A borrowed holder's value lies in a block of one of the two kinds above (the same counts in
// front of the value), so a real holder is that block's own with the lender's table.
const ffi::FfiArcTable* lent_buffer_table() noexcept {
  return &kLentBufferTable;
}

template <const ffi::FfiArcTable* (*Lender)() noexcept>
struct BorrowedBufferOps {
  static ffi::FfiArc lender_of(const ffi::FfiArc* holder) noexcept {
    return ffi::FfiArc{holder->value, Lender()};
  }
  static void destroy(void*, std::uint8_t) noexcept {}
  static void clone(ffi::FfiArc* result, const ffi::FfiArc* holder) noexcept {
    const ffi::FfiArc lender = lender_of(holder);
    lender.table->clone(result, &lender);
  }
  static std::uint64_t strong_count(const ffi::FfiArc* holder) noexcept {
    const ffi::FfiArc lender = lender_of(holder);
    return lender.table->strong_count(&lender);
  }
  static std::uint64_t weak_count(const ffi::FfiArc* holder) noexcept {
    const ffi::FfiArc lender = lender_of(holder);
    return lender.table->weak_count(&lender);
  }

  static constexpr ffi::FfiArcTable make_table() noexcept {
    return ffi::FfiArcTable{FFI_ARC_TABLE_MASK,
                            "kestrix shared value: strong, weak, value",
                            &identity_with_key<kBorrowedArcKey>,
                            &destroy,
                            &clone,
                            &never_exclusive,
                            &never_taken,
                            &strong_count,
                            &weak_count};
  }
};

constexpr ffi::FfiArcTable kBorrowedSharedTable = BorrowedBufferOps<&arc_table<ffi::FfiVec>>::make_table();
constexpr ffi::FfiArcTable kBorrowedLentTable = BorrowedBufferOps<&lent_buffer_table>::make_table();

// Vectors over another record's storage: releasing them does nothing, and growing one first
// copies the elements into storage of its own, after which it is an ordinary vector.
template <class T>
struct BorrowedVecOps {
  using Owned = detail::VecOps<T>;

  static void destroy(ffi::FfiVec* vec) noexcept { *vec = Owned::empty_form(vec->table); }
  static void make_own(ffi::FfiVec* vec) noexcept {
    const ffi::FfiVec borrowed = *vec;
    *vec = Owned::empty_form(vec_table<T>());
    if (borrowed.length == 0) return;
    vec->data = detail::ffi_allocate(borrowed.length, sizeof(T), false);
    std::memcpy(vec->data, borrowed.data, borrowed.length * sizeof(T));
    vec->length = borrowed.length;
    vec->capacity = borrowed.length;
  }
  static void grow_capacity_to(ffi::FfiVec* vec, std::uint64_t target, std::uint8_t exactness) noexcept {
    make_own(vec);
    Owned::grow_capacity_to(vec, target, exactness);
  }
  static void shrink_to_fit(ffi::FfiVec*) noexcept {}

  static constexpr ffi::FfiVecTable make_table() noexcept {
    return ffi::FfiVecTable{FFI_VEC_TABLE_MASK,
                            "kestrix vector: data, length, capacity, table",
                            &identity_with_key<kBorrowedVecKey>,
                            &destroy,
                            &grow_capacity_to,
                            &shrink_to_fit};
  }
};

constexpr ffi::FfiVecTable kBorrowedSizesTable = BorrowedVecOps<std::uint64_t>::make_table();
constexpr ffi::FfiVecTable kBorrowedBytesTable = BorrowedVecOps<std::uint8_t>::make_table();

}  // namespace

bool buffer_is_borrowed(const ffi::FfiArc& holder) noexcept {
  return holder.table == &kBorrowedSharedTable || holder.table == &kBorrowedLentTable;
}

const ffi::FfiVecTable* borrowed_sizes_table() noexcept {
  return &kBorrowedSizesTable;
}

bool buffer_borrowable(const ffi::FfiArc& holder) noexcept {
  return holder.table == arc_table<ffi::FfiVec>() || holder.table == &kLentBufferTable ||
         buffer_is_borrowed(holder);
}

ffi::FfiArc borrow_buffer(const ffi::FfiArc& holder) noexcept {
  if (holder.table == &kLentBufferTable) return ffi::FfiArc{holder.value, &kBorrowedLentTable};
  if (holder.table == arc_table<ffi::FfiVec>()) return ffi::FfiArc{holder.value, &kBorrowedSharedTable};
  return holder;  // already borrowed
}

ffi::FfiArc lend_buffer(const ffi::FfiArc& holder) {
  const auto* buffer = static_cast<const ffi::FfiVec*>(holder.value);
  LentBuffer lent{ffi::FfiVec{buffer->data, buffer->length, buffer->capacity, &kBorrowedBytesTable},
                  arc_clone(holder)};
  return LentOps::make(&kLentBufferTable, lent);
}

ffi::FfiVec borrow_sizes(std::span<const std::uint64_t> sizes) noexcept {
  if (sizes.empty()) return Vec<std::uint64_t>().release();
  return ffi::FfiVec{const_cast<std::uint64_t*>(sizes.data()), sizes.size(), sizes.size(),
                     &kBorrowedSizesTable};
}

}  // namespace kestrix
