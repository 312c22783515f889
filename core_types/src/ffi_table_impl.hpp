#pragma once

// The operations behind the engine's tables. Include only in a source file that defines a
// table for a further element kind:
//
//   template <> struct kestrix::ElementTraits<ffi::MyRecord> { ... };
//   KESTRIX_DEFINE_VEC_TABLE(kestrix::ffi::MyRecord)
//
// Every table of this module writes the same module pointer in its type identity.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "kestrix/core_types/ffi_containers.hpp"

#pragma GCC visibility push(hidden)

namespace kestrix::detail {

// Slots 4 and 5 of a vector table for elements of `element_size` bytes aligned to `alignment`
// (grow_vec and shrink_vec, ffi_containers.hpp). Whichever side holds the vector calls them, a module
// too, and no exception can go back through a module: running out of memory here ends the process.
void grow_vec_or_end(ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness,
                     std::uint64_t element_size, std::uint64_t alignment) noexcept;
void shrink_vec_or_end(ffi::FfiVec& vec, std::uint64_t element_size, std::uint64_t alignment) noexcept;

template <class T>
struct VecOps {
  static ffi::FfiVec empty_form(const ffi::FfiVecTable* table) noexcept {
    return ffi::FfiVec{reinterpret_cast<void*>(alignof(T)), 0, 0, table};
  }

  static void destroy(ffi::FfiVec* vec) noexcept {
    T* elements = static_cast<T*>(vec->data);
    for (std::uint64_t i = 0; i < vec->length; ++i) ElementTraits<T>::destroy(elements[i]);
    if (vec->capacity != 0) ffi_free(vec->data);
    *vec = empty_form(vec->table);
  }

  static void grow_capacity_to(ffi::FfiVec* vec, std::uint64_t target, std::uint8_t exactness) noexcept {
    grow_vec_or_end(*vec, target, exactness, sizeof(T), alignof(T));
  }

  static void shrink_to_fit(ffi::FfiVec* vec) noexcept { shrink_vec_or_end(*vec, sizeof(T), alignof(T)); }

  static constexpr ffi::FfiVecTable make_table() noexcept {
    return ffi::FfiVecTable{FFI_VEC_TABLE_MASK, "kestrix vector: data, length, capacity, table",
                            &vec_type_identity, &destroy,
                            &grow_capacity_to,  &shrink_to_fit};
  }
};

// Lists in pooled storage (pooled_vec_table, ffi_containers.hpp): storage of exactly the list's
// capacity, handed to pooled_free when the list is released.
template <class T>
struct PooledVecOps {
  static void destroy(ffi::FfiVec* vec) noexcept {
    T* elements = static_cast<T*>(vec->data);
    for (std::uint64_t i = 0; i < vec->length; ++i) ElementTraits<T>::destroy(elements[i]);
    const ffi::FfiVec held = *vec;
    *vec = VecOps<T>::empty_form(vec_table<T>());
    if (held.capacity != 0) pooled_free(held.data, held.capacity * sizeof(T));
  }

  // The elements move into ordinary storage of the engine's, exactly as many as there are, and the
  // list is an ordinary one from then on. Without memory the process ends (see grow_vec_or_end).
  static void move_out(ffi::FfiVec* vec) noexcept {
    const ffi::FfiVec held = *vec;
    *vec = VecOps<T>::empty_form(vec_table<T>());
    if (held.length != 0) {
      grow_vec_or_end(*vec, held.length, 0, sizeof(T), alignof(T));
      std::memcpy(vec->data, held.data, held.length * sizeof(T));
      vec->length = held.length;
    }
    if (held.capacity != 0) pooled_free(held.data, held.capacity * sizeof(T));
  }

  static void grow_capacity_to(ffi::FfiVec* vec, std::uint64_t target, std::uint8_t exactness) noexcept {
    move_out(vec);
    VecOps<T>::grow_capacity_to(vec, target, exactness);
  }

  static void shrink_to_fit(ffi::FfiVec* vec) noexcept {
    if (vec->capacity > vec->length) move_out(vec);
  }

  static constexpr ffi::FfiVecTable make_table() noexcept {
    return ffi::FfiVecTable{FFI_VEC_TABLE_MASK, "kestrix vector: data, length, capacity, table",
                            &vec_type_identity, &destroy,
                            &grow_capacity_to,  &shrink_to_fit};
  }
};

// Shared values live in one block: strong count, weak count, then the value at byte 16.
template <class V>
struct ArcOps {
  static_assert(alignof(V) <= 16);

  // `handed`: of the strong references, those an action module holds (see hand_to_module); the
  // unused word keeps the value 16-byte aligned, and the strong and weak counts right before it.
  struct Counts {
    std::atomic<std::uint64_t> handed;
    std::uint64_t unused;
    std::atomic<std::uint64_t> strong;
    std::atomic<std::uint64_t> weak;
  };
  static_assert(sizeof(Counts) == 32);

  static Counts* counts_of(const void* value) noexcept {
    return reinterpret_cast<Counts*>(static_cast<std::uint8_t*>(const_cast<void*>(value)) - sizeof(Counts));
  }

  // A new block holding a copy of the value's bytes. std::bad_alloc when there is no memory for
  // it: the caller hands its value over only once this has returned.
  static ffi::FfiArc make(const ffi::FfiArcTable* table, const V& value) {
    auto* block = static_cast<std::uint8_t*>(ffi_allocate(1, sizeof(Counts) + sizeof(V), false));
    auto* counts = new (block) Counts{};
    counts->strong.store(1, std::memory_order_relaxed);
    counts->weak.store(1, std::memory_order_relaxed);
    std::memcpy(block + sizeof(Counts), &value, sizeof(V));
    return ffi::FfiArc{block + sizeof(Counts), table};
  }

  static void release_weak(Counts* counts) noexcept {
    if (counts->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      counts->~Counts();
      ffi_free(counts);
    }
  }

  static void destroy(void* value, std::uint8_t keep_value) noexcept {
    Counts* counts = counts_of(value);
    // acq_rel: the last holder sees every write other holders made before letting go.
    if (counts->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (keep_value == 0) ElementTraits<V>::destroy(*static_cast<V*>(value));
    release_weak(counts);
  }

  static void clone(ffi::FfiArc* result, const ffi::FfiArc* holder) noexcept {
    const std::uint64_t before = counts_of(holder->value)->strong.fetch_add(1, std::memory_order_relaxed);
    if (before >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fatal_error("Kestrix: reference count overflow of a shared value");
    }
    *result = *holder;
  }

  static void* exclusive_access(const ffi::FfiArc* holder) noexcept {
    Counts* counts = counts_of(holder->value);
    std::uint64_t expected = 1;
    // Locking the weak count keeps a weak holder from upgrading while the strong count is read.
    if (!counts->weak.compare_exchange_strong(expected, std::numeric_limits<std::uint64_t>::max(),
                                              std::memory_order_acquire, std::memory_order_relaxed)) {
      return nullptr;
    }
    const bool unique = counts->strong.load(std::memory_order_acquire) == 1;
    counts->weak.store(1, std::memory_order_release);
    return unique ? holder->value : nullptr;
  }

  // result: tag byte, then the value or the holder at byte 8.
  static void take_value(void* result, ffi::FfiArc* holder) noexcept {
    auto* out = static_cast<std::uint8_t*>(result);
    Counts* counts = counts_of(holder->value);
    std::uint64_t expected = 1;
    if (counts->strong.compare_exchange_strong(expected, 0, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
      out[0] = ffi::FFI_OK;
      std::memcpy(out + 8, holder->value, sizeof(V));
      release_weak(counts);
    } else {
      out[0] = ffi::FFI_ERR;
      std::memcpy(out + 8, holder, sizeof(ffi::FfiArc));
    }
  }

  static std::uint64_t strong_count(const ffi::FfiArc* holder) noexcept {
    return counts_of(holder->value)->strong.load(std::memory_order_acquire);
  }

  static std::uint64_t weak_count(const ffi::FfiArc* holder) noexcept {
    const std::uint64_t weak = counts_of(holder->value)->weak.load(std::memory_order_acquire);
    return weak == std::numeric_limits<std::uint64_t>::max() ? 0 : weak - 1;
  }

  static constexpr ffi::FfiArcTable make_table() noexcept {
    return ffi::FfiArcTable{FFI_ARC_TABLE_MASK,
                            "kestrix shared value: strong, weak, value",
                            &arc_type_identity,
                            &destroy,
                            &clone,
                            &exclusive_access,
                            &take_value,
                            &strong_count,
                            &weak_count};
  }
};

template <class V>
struct BoxOps {
  static void destroy(void* value, std::uint8_t keep_value, std::uint8_t release_allocation) noexcept {
    if (keep_value == 0) ElementTraits<V>::destroy(*static_cast<V*>(value));
    if (release_allocation != 0) ffi_free(value);
  }

  static constexpr ffi::FfiBoxTable make_table() noexcept {
    return ffi::FfiBoxTable{FFI_BOX_TABLE_MASK, "kestrix box: value, table", &box_type_identity, &destroy};
  }
};

}  // namespace kestrix::detail

#pragma GCC visibility pop

#define KESTRIX_DEFINE_VEC_TABLE(T)                                                                  \
  template <>                                                                                        \
  const ::kestrix::ffi::FfiVecTable* kestrix::vec_table<T>() noexcept {                              \
    static constexpr ::kestrix::ffi::FfiVecTable table = ::kestrix::detail::VecOps<T>::make_table(); \
    return &table;                                                                                   \
  }

#define KESTRIX_DEFINE_POOLED_VEC_TABLE(T)                                                                 \
  template <>                                                                                              \
  const ::kestrix::ffi::FfiVecTable* kestrix::pooled_vec_table<T>() noexcept {                             \
    static constexpr ::kestrix::ffi::FfiVecTable table = ::kestrix::detail::PooledVecOps<T>::make_table(); \
    return &table;                                                                                         \
  }

#define KESTRIX_DEFINE_ARC_TABLE(V)                                                                  \
  template <>                                                                                        \
  const ::kestrix::ffi::FfiArcTable* kestrix::arc_table<V>() noexcept {                              \
    static constexpr ::kestrix::ffi::FfiArcTable table = ::kestrix::detail::ArcOps<V>::make_table(); \
    return &table;                                                                                   \
  }

#define KESTRIX_DEFINE_BOX_TABLE(V)                                                                  \
  template <>                                                                                        \
  const ::kestrix::ffi::FfiBoxTable* kestrix::box_table<V>() noexcept {                              \
    static constexpr ::kestrix::ffi::FfiBoxTable table = ::kestrix::detail::BoxOps<V>::make_table(); \
    return &table;                                                                                   \
  }
