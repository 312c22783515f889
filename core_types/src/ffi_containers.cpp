#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>

#include "ffi_table_impl.hpp"
#include "heap.hpp"
#include "kestrix/support/os/memory.hpp"
#include "kestrix/support/os/threads.hpp"
#include "list_pool.hpp"

namespace kestrix {

namespace {

// The count of live allocations, kept per thread so that allocating and releasing write only
// the thread's own cache line; a read sums every slot. A slot outlives its thread (its count is
// part of the total) and is handed to the next thread that starts allocating.
struct alignas(64) CountSlot {
  std::atomic<std::int64_t> count{0};
  std::atomic<int> in_heap{0};  // calls of the heap running on the slot's thread (see HeapVisit)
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

  // Taken across a fork (see ForkHold).
  void hold() noexcept { mutex_.lock(); }
  void release_hold() noexcept { mutex_.unlock(); }

  // Returns once no thread is inside the heap; those that come meanwhile must find it closed.
  void wait_until_out_of_heap() const noexcept {
    for (const CountSlot* slot = head_.load(std::memory_order_seq_cst); slot != nullptr; slot = slot->next) {
      while (slot->in_heap.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    while (shared_.in_heap.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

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

class LargeBlocks;
CountSlots& count_slots() noexcept;
LargeBlocks& large_blocks() noexcept;

// A fork copies the tables below and the heap as they are: the tables' locks are taken just before,
// and the heap is closed to new callers until no thread is inside it, so that no other thread is
// halfway through a change; both are given back in both processes after. The scalable heap has
// locks of its own, which a child could otherwise find held for ever by a thread it does not have.
// No holder of the tables' locks, and no thread inside the heap, waits for another lock.
struct ForkHold {
  ForkHold() noexcept;
  static void hold() noexcept;
  static void release() noexcept;
};

}  // namespace

void hold_containers_over_forks() noexcept {
  static const ForkHold registered;
}

namespace {

// Made in static storage, so that its first use (on any thread, at any time) allocates nothing, and
// never destroyed: containers may be released by static destructors of other objects.
template <class T>
T& lasting() noexcept {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  hold_containers_over_forks();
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

inline CountSlot& this_thread_slot() noexcept {
  CountSlot* slot = thread_slot;
  return slot != nullptr ? *slot : first_thread_slot();
}

// Only this thread writes its own slot (the shared one excepted): a plain load and store, no
// locked instruction.
inline void count_allocations(std::int64_t change) noexcept {
  CountSlot* slot = &this_thread_slot();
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
    if (!remember(memory)) return nullptr;  // it stays kept
    kept_bytes_ -= kept_[best].size;
    kept_[best] = kept_[--count_];
    return memory;
  }

  // A fresh huge-page aligned block of `bytes`, or null.
  void* fresh(std::size_t bytes) noexcept {
    void* memory = allocate_huge_page_block(bytes);
    if (memory == nullptr) return nullptr;
    std::unique_lock lock(mutex_);
    if (remember(memory)) return memory;
    lock.unlock();
    release_huge_page_block(memory);
    return nullptr;
  }

  // Taken across a fork (see ForkHold).
  void hold() noexcept { mutex_.lock(); }
  void release_hold() noexcept { mutex_.unlock(); }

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

  // False when the table finds no memory for the entry: the block is then not handed out.
  bool remember(void* memory) noexcept {
    try {
      live_.insert(memory);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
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

std::atomic<bool> g_heap_closed{false};
// Whether a thread on a slot of its own enters the heap with plain stores, ordered against the
// check of g_heap_closed by the process-wide barrier that closing the heap runs: a locked
// instruction on every allocation and release cost a tenth of a small loop's time.
std::atomic<bool> g_light_visits{false};

ForkHold::ForkHold() noexcept {
  // Before the handlers are registered: a fork that runs them finds it set.
  if (enable_process_barrier()) g_light_visits.store(true, std::memory_order_relaxed);
  register_fork_handlers(hold, release, release);
}

void ForkHold::hold() noexcept {
  count_slots().hold();
  large_blocks().hold();
  g_heap_closed.store(true, std::memory_order_seq_cst);
  // Every thread's entry is seen now, or it sees the heap closed.
  if (g_light_visits.load(std::memory_order_relaxed)) process_barrier();
  count_slots().wait_until_out_of_heap();
}

void ForkHold::release() noexcept {
  g_heap_closed.store(false, std::memory_order_seq_cst);
  g_heap_closed.notify_all();
  large_blocks().release_hold();
  count_slots().release_hold();
}

// The calling thread inside the heap for the object's life, once the heap is open (see ForkHold).
class HeapVisit {
 public:
  HeapVisit() noexcept
      : slot_(this_thread_slot()), light_(!slot_.shared && g_light_visits.load(std::memory_order_relaxed)) {
    for (;;) {
      if (light_) {
        // Only this thread writes its slot.
        slot_.in_heap.store(slot_.in_heap.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!g_heap_closed.load(std::memory_order_relaxed)) return;
      } else {
        slot_.in_heap.fetch_add(1, std::memory_order_seq_cst);
        if (!g_heap_closed.load(std::memory_order_seq_cst)) return;
      }
      leave();
      g_heap_closed.wait(true, std::memory_order_acquire);
    }
  }
  ~HeapVisit() { leave(); }
  HeapVisit(const HeapVisit&) = delete;
  HeapVisit& operator=(const HeapVisit&) = delete;

 private:
  void leave() noexcept {
    if (light_) {
      slot_.in_heap.store(slot_.in_heap.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      slot_.in_heap.fetch_sub(1, std::memory_order_release);
    }
  }

  CountSlot& slot_;
  bool light_;
};

[[noreturn]] void allocation_failed(std::uint64_t count, std::uint64_t element_size) noexcept {
  char line[128];
  std::snprintf(line, sizeof line, "Kestrix: memory allocation of %llu elements of %llu bytes failed",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(element_size));
  fatal_error(line);
}

// The byte size of `count` elements, or none when it would pass the largest signed 64-bit value.
// Without a division: every allocation asks.
std::optional<std::size_t> byte_size(std::uint64_t count, std::uint64_t element_size) noexcept {
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_size, &bytes) || bytes > kLimit) return std::nullopt;
  return bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
}

// The allocations below report running out of memory as null; the engine's own callers turn that
// into std::bad_alloc, the table slots a module may call into the end of the process.

void* try_allocate(std::uint64_t count, std::uint64_t element_size, bool zeroed) noexcept {
  const auto bytes = byte_size(count, element_size);
  if (!bytes) return nullptr;
  void* memory = nullptr;
  if (*bytes >= kLargeBlock && !zeroed) {
    memory = large_blocks().take(*bytes);
    if (memory == nullptr) memory = large_blocks().fresh(*bytes);
  } else {
    HeapVisit visit;
    memory = zeroed ? heap::allocate_zeroed(*bytes) : heap::allocate(*bytes);
  }
  if (memory != nullptr) count_allocations(1);
  return memory;
}

// Null, with `old` left as it was, when there is no memory.
void* try_reallocate(void* old, std::uint64_t count, std::uint64_t element_size) noexcept {
  const auto bytes = byte_size(count, element_size);
  if (!bytes) return nullptr;
  if (const std::size_t old_size = large_blocks().size_of(old); old_size != 0) {
    void* memory = large_blocks().take(*bytes);
    if (memory == nullptr) memory = large_blocks().fresh(*bytes);
    if (memory == nullptr) return nullptr;
    std::memcpy(memory, old, std::min(old_size, *bytes));
    large_blocks().release(old);
    return memory;
  }
  HeapVisit visit;
  return heap::reallocate(old, *bytes);
}

ffi::FfiVec empty_vec(const ffi::FfiVecTable* table, std::uint64_t alignment) noexcept {
  return ffi::FfiVec{reinterpret_cast<void*>(alignment), 0, 0, table};
}

// The capacity that growing to `target` with `exactness` asks for, or 0 when the vector has room.
std::uint64_t grown_capacity(const ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness) noexcept {
  const std::uint64_t wanted = target > vec.length ? target - vec.length : 0;
  if (wanted <= vec.capacity - vec.length) return 0;
  const std::uint64_t exact = vec.length + wanted;
  if (exactness == 0) return exact;
  const std::uint64_t doubled = vec.capacity > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : vec.capacity * 2;
  return std::max({exact, doubled, std::uint64_t{4}});
}

// Moves the storage to `capacity` elements. The record holds the empty form meanwhile, so it is
// valid at every point; false, with the record as it was, when there is no memory.
bool move_storage(ffi::FfiVec& vec, std::uint64_t capacity, std::uint64_t element_size,
                  std::uint64_t alignment) noexcept {
  const ffi::FfiVec old = vec;
  vec = empty_vec(old.table, alignment);
  void* data = old.capacity == 0 ? try_allocate(capacity, element_size, false)
                                 : try_reallocate(old.data, capacity, element_size);
  if (data == nullptr) {
    vec = old;
    return false;
  }
  if (old.capacity == 0 && old.length != 0) std::memcpy(data, old.data, old.length * element_size);
  vec = ffi::FfiVec{data, old.length, capacity, old.table};
  return true;
}

// Slots 4 and 5 of a vector table, reporting running out of memory by the capacity they could not
// get (0 when they succeeded), with the vector as it was.
std::uint64_t try_grow(ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness,
                       std::uint64_t element_size, std::uint64_t alignment) noexcept {
  const std::uint64_t capacity = grown_capacity(vec, target, exactness);
  return capacity != 0 && !move_storage(vec, capacity, element_size, alignment) ? capacity : 0;
}

// A vector of length 0 is released at once and takes the empty form.
std::uint64_t try_shrink(ffi::FfiVec& vec, std::uint64_t element_size, std::uint64_t alignment) noexcept {
  if (vec.capacity <= vec.length) return 0;
  if (vec.length == 0) {
    detail::ffi_free(vec.data);
    vec = empty_vec(vec.table, alignment);
    return 0;
  }
  return move_storage(vec, vec.length, element_size, alignment) ? 0 : vec.length;
}

}  // namespace

void fatal_error(std::string_view message) noexcept {
  // Written as it is: there may be no memory for anything more.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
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

void* ffi_allocate(std::uint64_t count, std::uint64_t element_size, bool zeroed) {
  void* memory = try_allocate(count, element_size, zeroed);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void grow_vec(ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness, std::uint64_t element_size,
              std::uint64_t alignment) {
  if (try_grow(vec, target, exactness, element_size, alignment) != 0) throw std::bad_alloc();
}

void shrink_vec(ffi::FfiVec& vec, std::uint64_t element_size, std::uint64_t alignment) {
  if (try_shrink(vec, element_size, alignment) != 0) throw std::bad_alloc();
}

void grow_vec_or_end(ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness,
                     std::uint64_t element_size, std::uint64_t alignment) noexcept {
  const std::uint64_t missed = try_grow(vec, target, exactness, element_size, alignment);
  if (missed != 0) allocation_failed(missed, element_size);
}

void shrink_vec_or_end(ffi::FfiVec& vec, std::uint64_t element_size, std::uint64_t alignment) noexcept {
  const std::uint64_t missed = try_shrink(vec, element_size, alignment);
  if (missed != 0) allocation_failed(missed, element_size);
}

void ffi_free(void* memory) noexcept {
  count_allocations(-1);
  if (large_blocks().release(memory)) return;
  HeapVisit visit;
  heap::release(memory);
}

KESTRIX_THREAD_STATE ListPool* t_list_pool = nullptr;

void count_pooled(std::int64_t change) noexcept {
  count_allocations(change);
}

namespace {

void release_waiting_lists(ListPool& pool) noexcept {
  for (void*& head : pool.waiting) {
    while (head != nullptr) {
      void* next = nullptr;
      std::memcpy(&next, head, sizeof next);
      HeapVisit visit;
      heap::release(head);
      head = next;
    }
  }
  pool.bytes = 0;
}

// The calling thread's pool with one more scope open on it; null when there is no memory for it
// (lists are then freed at once).
ListPool* open_list_pool() noexcept {
  if (ListPool* pool = t_list_pool; pool != nullptr) {
    ++pool->scopes;
    return pool;
  }
  void* memory = nullptr;
  {
    HeapVisit visit;
    memory = heap::allocate_zeroed(sizeof(ListPool));
  }
  if (memory == nullptr) return nullptr;
  auto* pool = new (memory) ListPool{};
  pool->scopes = 1;
  t_list_pool = pool;
  return pool;
}

void close_list_pool(ListPool* pool) noexcept {
  if (pool == nullptr || --pool->scopes != 0) return;
  t_list_pool = nullptr;
  release_waiting_lists(*pool);
  HeapVisit visit;
  heap::release(pool);
}

}  // namespace

void* pooled_allocate(std::size_t bytes) {
  PooledBatch one;
  return one.take(bytes);
}

void pooled_free(void* memory, std::size_t bytes) noexcept {
  PooledBatch one;
  one.give(memory, bytes);
}

std::size_t pooled_bytes_here() noexcept {
  return t_list_pool != nullptr ? t_list_pool->bytes : 0;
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

ListPoolScope::ListPoolScope() noexcept : pool_(detail::open_list_pool()) {}

ListPoolScope::~ListPoolScope() {
  detail::close_list_pool(static_cast<detail::ListPool*>(pool_));
}

KESTRIX_DEFINE_VEC_TABLE(std::uint8_t)
KESTRIX_DEFINE_VEC_TABLE(std::int32_t)
KESTRIX_DEFINE_VEC_TABLE(std::uint64_t)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiOptionU64)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiVec)
KESTRIX_DEFINE_VEC_TABLE(ffi::FfiStringPair)
KESTRIX_DEFINE_POOLED_VEC_TABLE(ffi::FfiOptionU64)
KESTRIX_DEFINE_ARC_TABLE(ffi::FfiVec)

ffi::FfiTypeIdentity type_identity(const ffi::FfiVecTable* table) noexcept {
  ffi::FfiTypeIdentity identity{};
  table->type_identity(&identity);
  return identity;
}

String copy_text(std::string_view text) {
  String result = String::with_capacity(text.size());
  result.append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return result;
}

ffi::FfiArc share_bytes(Vec<std::uint8_t> bytes) {
  // The block is made first: without memory for it, the bytes are released with `bytes`.
  const ffi::FfiArc shared = detail::ArcOps<ffi::FfiVec>::make(arc_table<ffi::FfiVec>(), bytes.raw());
  (void)std::move(bytes).release();  // held by the block now
  return shared;
}

namespace {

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
                                            &detail::arc_type_identity,
                                            &LentOps::destroy,
                                            &LentOps::clone,
                                            &never_exclusive,
                                            &never_taken,
                                            &LentOps::strong_count,
                                            &LentOps::weak_count};

// Holders an action module holds of the engine's buffers: the same blocks, under tables that keep
// the module's references in the block's `handed` count beside the strong one. Every clone the
// module makes and every holder it releases goes through them, so the count is the module's
// references exactly, those it keeps across calls too; the engine's own holders never change it.
template <class Ops, const ffi::FfiArcTable* Engine>
struct HandedOps {
  static auto* counts(const void* value) noexcept { return Ops::counts_of(value); }
  static void destroy(void* value, std::uint8_t keep_value) noexcept {
    // Before the strong count: the block may go with it.
    counts(value)->handed.fetch_sub(1, std::memory_order_relaxed);
    Ops::destroy(value, keep_value);
  }
  static void clone(ffi::FfiArc* result, const ffi::FfiArc* holder) noexcept {
    Ops::clone(result, holder);
    counts(holder->value)->handed.fetch_add(1, std::memory_order_relaxed);
  }
  static void* exclusive_access(const ffi::FfiArc* holder) noexcept {
    return Engine->exclusive_access(holder);
  }
  static void take_value(void* result, ffi::FfiArc* holder) noexcept {
    // Taken only from the last holder, whose block goes with it: no count is left to keep.
    Engine->take_value(result, holder);
  }

  static constexpr ffi::FfiArcTable make_table() noexcept {
    return ffi::FfiArcTable{FFI_ARC_TABLE_MASK,
                            "kestrix shared value: strong, weak, value",
                            &detail::arc_type_identity,
                            &destroy,
                            &clone,
                            &exclusive_access,
                            &take_value,
                            &Ops::strong_count,
                            &Ops::weak_count};
  }
};

constexpr ffi::FfiArcTable kSharedBufferTable = detail::ArcOps<ffi::FfiVec>::make_table();

}  // namespace

constexpr ffi::FfiArcTable detail::kHandedSharedTable =
    HandedOps<detail::ArcOps<ffi::FfiVec>, &kSharedBufferTable>::make_table();
constexpr ffi::FfiArcTable detail::kHandedLentTable = HandedOps<LentOps, &kLentBufferTable>::make_table();

namespace {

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
                            &detail::arc_type_identity,
                            &destroy,
                            &clone,
                            &never_exclusive,
                            &never_taken,
                            &strong_count,
                            &weak_count};
  }
};

// Vectors over another record's storage: releasing them does nothing, and growing one first
// copies the elements into storage of its own, after which it is an ordinary vector.
template <class T>
struct BorrowedVecOps {
  using Owned = detail::VecOps<T>;

  static void destroy(ffi::FfiVec* vec) noexcept { *vec = Owned::empty_form(vec->table); }
  // Slot 4, which a module may call (see grow_vec_or_end): without memory the process ends.
  static void grow_capacity_to(ffi::FfiVec* vec, std::uint64_t target, std::uint8_t exactness) noexcept {
    const ffi::FfiVec borrowed = *vec;
    *vec = Owned::empty_form(vec_table<T>());
    if (borrowed.length != 0) {
      vec->data = try_allocate(borrowed.length, sizeof(T), false);
      if (vec->data == nullptr) allocation_failed(borrowed.length, sizeof(T));
      std::memcpy(vec->data, borrowed.data, borrowed.length * sizeof(T));
      vec->length = borrowed.length;
      vec->capacity = borrowed.length;
    }
    Owned::grow_capacity_to(vec, target, exactness);
  }
  static void shrink_to_fit(ffi::FfiVec*) noexcept {}

  static constexpr ffi::FfiVecTable make_table() noexcept {
    return ffi::FfiVecTable{FFI_VEC_TABLE_MASK,         "kestrix vector: data, length, capacity, table",
                            &detail::vec_type_identity, &destroy,
                            &grow_capacity_to,          &shrink_to_fit};
  }
};

}  // namespace

constexpr ffi::FfiArcTable detail::kBorrowedSharedTable =
    BorrowedBufferOps<&arc_table<ffi::FfiVec>>::make_table();
constexpr ffi::FfiArcTable detail::kBorrowedLentTable = BorrowedBufferOps<&lent_buffer_table>::make_table();
constexpr ffi::FfiVecTable detail::kBorrowedSizesTable = BorrowedVecOps<std::uint64_t>::make_table();
constexpr ffi::FfiVecTable detail::kBorrowedBytesTable = BorrowedVecOps<std::uint8_t>::make_table();

const ffi::FfiVecTable* borrowed_sizes_table() noexcept {
  return &detail::kBorrowedSizesTable;
}

bool is_engine_vec_table(const ffi::FfiVecTable* table) noexcept {
  if (table == vec_table<std::uint8_t>() || table == vec_table<std::uint64_t>()) return true;
  // Borrowed lists write the engine's record like every list of its own, but their storage is
  // another record's: they are told by their tables.
  if (vec_is_borrowed(table)) return false;
  const ffi::FfiTypeIdentity identity = type_identity(table);
  return identity.module == detail::module_tag() && std::memcmp(identity.key, detail::kVecKey, 16) == 0;
}

bool buffer_borrowable(const ffi::FfiArc& holder) noexcept {
  return holder.table == arc_table<ffi::FfiVec>() || holder.table == &kLentBufferTable ||
         buffer_is_borrowed(holder);
}

ffi::FfiArc borrow_buffer(const ffi::FfiArc& holder) noexcept {
  if (holder.table == &kLentBufferTable) return ffi::FfiArc{holder.value, &detail::kBorrowedLentTable};
  if (holder.table == arc_table<ffi::FfiVec>())
    return ffi::FfiArc{holder.value, &detail::kBorrowedSharedTable};
  return holder;  // already borrowed
}

ffi::FfiArc lend_buffer(const ffi::FfiArc& lent_or_not) {
  // A lent buffer's lender lends again: lent blocks never stand in a chain, whose release would go as
  // deep as it is long.
  const ffi::FfiArc& holder = lent_or_not.table == &kLentBufferTable
                                  ? static_cast<const LentBuffer*>(lent_or_not.value)->lender
                                  : lent_or_not;
  const auto* buffer = static_cast<const ffi::FfiVec*>(holder.value);
  const LentBuffer lent{
      ffi::FfiVec{buffer->data, buffer->length, buffer->capacity, &detail::kBorrowedBytesTable}, holder};
  ffi::FfiArc lent_holder = LentOps::make(&kLentBufferTable, lent);
  // The block holds the lender from here on; taken only once the block exists, it is never lost.
  static_cast<LentBuffer*>(lent_holder.value)->lender = arc_clone(holder);
  return lent_holder;
}

void lend_in_place(ffi::FfiArc& holder) {
  if (holder.table == &kLentBufferTable) {
    const ffi::FfiArc lent = lend_buffer(holder);
    arc_release(holder);
    holder = lent;
    return;
  }
  const auto* buffer = static_cast<const ffi::FfiVec*>(holder.value);
  const LentBuffer lent{
      ffi::FfiVec{buffer->data, buffer->length, buffer->capacity, &detail::kBorrowedBytesTable}, holder};
  // The block takes the holder's reference over once it exists: without memory, nothing changed.
  holder = LentOps::make(&kLentBufferTable, lent);
}

namespace {

// Changes the module's count of references to a handed buffer by one. A buffer with no other holder
// than this one is touched by no other thread: its count is written without a locked instruction,
// which a call on a value of its own (the rule) would otherwise pay twice.
void count_handed(const ffi::FfiArc& holder, int change) noexcept {
  auto* counts = detail::ArcOps<ffi::FfiVec>::counts_of(holder.value);
  if (counts->strong.load(std::memory_order_acquire) == 1) {
    counts->handed.store(change > 0 ? 1 : 0, std::memory_order_relaxed);
  } else if (change > 0) {
    counts->handed.fetch_add(1, std::memory_order_relaxed);
  } else {
    counts->handed.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

void hand_to_module(ffi::FfiArc& holder) {
  if (holder.table == arc_table<ffi::FfiVec>()) {
    holder.table = &detail::kHandedSharedTable;
  } else if (holder.table == &kLentBufferTable) {
    holder.table = &detail::kHandedLentTable;
  } else if (is_handed(holder)) {
    return;  // already the module's
  } else {
    // A module's own buffer: its references are the module's but those the engine holds beside the
    // one handed, which its table cannot tell apart. Where there are any, the module is handed a
    // block lent from it, whose references are all the module's.
    if (arc_strong_count(holder) == 1) return;
    lend_in_place(holder);
    holder.table = &detail::kHandedLentTable;
  }
  count_handed(holder, 1);
}

void take_from_module(ffi::FfiArc& holder) noexcept {
  if (holder.table == &detail::kHandedSharedTable) {
    holder.table = arc_table<ffi::FfiVec>();
  } else if (holder.table == &detail::kHandedLentTable) {
    holder.table = &kLentBufferTable;
  } else {
    return;
  }
  count_handed(holder, -1);
}

std::uint64_t module_references(const ffi::FfiArc& holder) noexcept {
  if (!is_handed(holder)) return arc_strong_count(holder);
  return detail::ArcOps<ffi::FfiVec>::counts_of(holder.value)->handed.load(std::memory_order_acquire);
}

bool is_engine_buffer(const ffi::FfiArc& holder) noexcept {
  return holder.table == arc_table<ffi::FfiVec>() || holder.table == &kLentBufferTable || is_handed(holder) ||
         buffer_is_borrowed(holder);
}

ffi::FfiString lasting_text(std::string_view text) noexcept {
  if (text.empty()) return String().release();
  return ffi::FfiVec{const_cast<char*>(text.data()), text.size(), text.size(), &detail::kBorrowedBytesTable};
}

ffi::FfiVec borrow_sizes(std::span<const std::uint64_t> sizes) noexcept {
  if (sizes.empty()) return Vec<std::uint64_t>().release();
  return ffi::FfiVec{const_cast<std::uint64_t*>(sizes.data()), sizes.size(), sizes.size(),
                     &detail::kBorrowedSizesTable};
}

}  // namespace kestrix
