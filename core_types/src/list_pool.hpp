#pragma once

// The pool of lists a thread keeps while a ListPoolScope is open on it (ffi_containers.hpp), and
// the batches that take lists from it and give them back many at a time: a check copies one
// description for every action call, and the module releases it, list by list.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/support/os/threads.hpp"

#pragma GCC visibility push(hidden)

namespace kestrix::detail {

// Lists the engine hands out by the thousand and gets back as fast (a check's copies of one
// description, one for each action call), each in an allocation of its own: while a ListPoolScope
// is open on a thread, a list freed there waits for the next list of its size. The pool is made by
// the thread's outermost scope and given back, with every list waiting in it, when that scope ends;
// waiting lists are not counted as live. Outside a scope a freed list goes back to the heap at once:
// a module may keep the lists it is handed and free them much later, on any thread, and threads that
// live on (the workers, a caller's own) must not keep them.
struct ListPool {
  static constexpr std::size_t kLargestList = 512;  // bytes
  static constexpr std::size_t kMostBytes = std::size_t{16} << 20;
  // By size in words; the first word of a waiting list links the next of its size.
  void* waiting[kLargestList / sizeof(void*) + 1];
  std::size_t bytes;
  std::size_t scopes;  // open on the thread
};

// A pointer alone, null outside a scope: the initial-exec thread state of a library loaded at run
// time comes out of a small reserve that the C library keeps for all of them (KESTRIX_THREAD_STATE,
// which cannot follow `extern`).
[[gnu::tls_model("initial-exec")]] extern thread_local ListPool* t_list_pool;

// Changes the calling thread's count of live allocations.
void count_pooled(std::int64_t change) noexcept;

inline bool poolable(std::size_t bytes) noexcept {
  return bytes >= sizeof(void*) && bytes <= ListPool::kLargestList && bytes % sizeof(void*) == 0;
}

// Pooled storage taken and given back on one thread, many lists in a row: the thread's pool is looked
// up once, and the count of live allocations changes once, at the batch's end. A batch lives inside
// one function and opens or closes no scope meanwhile.
class PooledBatch {
 public:
  PooledBatch() noexcept : pool_(t_list_pool) {}
  ~PooledBatch() {
    if (change_ != 0) count_pooled(change_);
  }
  PooledBatch(const PooledBatch&) = delete;
  PooledBatch& operator=(const PooledBatch&) = delete;

  // Storage of `bytes` (pooled_allocate). std::bad_alloc when there is no memory. Inline: a check
  // takes and gives back thousands of lists a call.
  [[gnu::always_inline]] void* take(std::size_t bytes) {
    if (pool_ != nullptr && poolable(bytes)) {
      void*& head = pool_->waiting[bytes / sizeof(void*)];
      if (void* list = head; list != nullptr) {
        std::memcpy(&head, list, sizeof head);
        // The next list's link is read at the next take, which follows at once when a description
        // is copied: fetched meanwhile, a chain of lists costs no wait on memory per list.
        if (head != nullptr) __builtin_prefetch(head, 1);
        pool_->bytes -= bytes;
        ++change_;
        return list;
      }
    }
    return ffi_allocate(bytes, 1, false);
  }

  // Gives back storage that take or pooled_allocate made (pooled_free).
  [[gnu::always_inline]] void give(void* memory, std::size_t bytes) noexcept {
    if (pool_ == nullptr || !poolable(bytes) || pool_->bytes + bytes > ListPool::kMostBytes) {
      return ffi_free(memory);
    }
    void*& head = pool_->waiting[bytes / sizeof(void*)];
    std::memcpy(memory, &head, sizeof head);
    head = memory;
    pool_->bytes += bytes;
    --change_;
  }

 private:
  ListPool* pool_;
  std::int64_t change_ = 0;
};

}  // namespace kestrix::detail

#pragma GCC visibility pop
