#pragma once

// Engine side of the fixed-layout containers: the engine's operation tables, an owning
// vector type over FfiVec, texts, shared buffers and boxes.
//
// Every container the engine builds carries one of the engine's tables; every container
// received from a module is released through the table it arrived with.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrix/ffi.h"

namespace kestrix {

// Ends the process with one line on standard error. Used where the containers cannot continue
// and no error can be handed back: a table operation a module called that finds no memory, and
// reference-count overflow.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

// Number of allocations made through the engine's tables and not yet released (vector
// storage, shared blocks, boxes). Leak tests compare it before and after.
std::int64_t ffi_live_allocations() noexcept;

// For work on one thread that makes and frees pooled lists (pooled_vec_table) by the thousand:
// while one is open, a pooled list freed on the thread waits there for the next list of its size,
// and the end of the outermost one on the thread gives every waiting list back to the heap.
// Elsewhere a freed pooled list goes back at once. Opened and closed on one thread.
class ListPoolScope {
 public:
  ListPoolScope() noexcept;
  ~ListPoolScope();
  ListPoolScope(const ListPoolScope&) = delete;
  ListPoolScope& operator=(const ListPoolScope&) = delete;

 private:
  void* pool_;  // the thread's pool, or null when there was no memory for it
};

// Holds the containers' heap and tables across every fork of this process, so that a child finds
// them whole and free of its parent's threads. A lock whose holder may make or release containers
// registers its own fork handlers after calling this: a fork then takes that lock before it closes
// the heap.
void hold_containers_over_forks() noexcept;

// Symbols below stay inside the module that includes this header, so that an action module
// or fixture built from the same sources never shares tables or statics with the engine.
#pragma GCC visibility push(hidden)

namespace detail {

// Address of a static object unique to this module: the first word of every type identity.
const void* module_tag() noexcept;

// Storage for `count` elements of `element_size` bytes. std::bad_alloc when there is no memory
// for it, or when its byte size would pass the largest signed 64-bit value.
void* ffi_allocate(std::uint64_t count, std::uint64_t element_size, bool zeroed);
void ffi_free(void* memory) noexcept;

// Storage of `bytes` for a list of the pooled tables (pooled_vec_table), each list an allocation of
// its own that its release hands to the releasing thread's pool while a ListPoolScope is open there,
// for the next list of its size, and back to the heap otherwise. std::bad_alloc when there is no
// memory.
void* pooled_allocate(std::size_t bytes);
void pooled_free(void* memory, std::size_t bytes) noexcept;
// The bytes of released pooled lists waiting with the calling thread, for tests.
std::size_t pooled_bytes_here() noexcept;

// Growing and shrinking the storage of a vector with one of this module's own tables, as the
// table's slots 4 and 5 do, for elements of `element_size` bytes aligned to `alignment`.
// std::bad_alloc, with the vector as it was, when there is no memory. (The slots themselves may be
// called by a module, which no exception can reach: there running out of memory ends the process.)
void grow_vec(ffi::FfiVec& vec, std::uint64_t target, std::uint8_t exactness, std::uint64_t element_size,
              std::uint64_t alignment);
void shrink_vec(ffi::FfiVec& vec, std::uint64_t element_size, std::uint64_t alignment);

inline constexpr std::uint8_t kVecKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                             'v', 'e', 'c', 0,   1,   0,   0,   0};
inline constexpr std::uint8_t kArcKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                             'a', 'r', 'c', 0,   1,   0,   0,   0};
inline constexpr std::uint8_t kBoxKey[16] = {'k', 'e', 's', 't', 'r', 'i', 'x', '.',
                                             'b', 'o', 'x', 0,   1,   0,   0,   0};

void vec_type_identity(ffi::FfiTypeIdentity* result) noexcept;
void arc_type_identity(ffi::FfiTypeIdentity* result) noexcept;
void box_type_identity(ffi::FfiTypeIdentity* result) noexcept;

// The tables of borrowed lists and buffer holders (see borrow_sizes and borrow_buffer), told apart
// by their addresses in checks made by the thousand.
extern const ffi::FfiVecTable kBorrowedSizesTable;
extern const ffi::FfiVecTable kBorrowedBytesTable;
extern const ffi::FfiArcTable kBorrowedSharedTable;
extern const ffi::FfiArcTable kBorrowedLentTable;
// The tables of holders handed to an action module (see hand_to_module), told apart the same way.
extern const ffi::FfiArcTable kHandedSharedTable;
extern const ffi::FfiArcTable kHandedLentTable;

}  // namespace detail

// How one element of a vector (or the value of a shared pointer or box) is released.
// Kinds that own nothing need no work; kinds holding containers release them through
// their own tables.
template <class T>
struct ElementTraits {
  static_assert(std::is_arithmetic_v<T>, "records need their own ElementTraits");
  static constexpr bool kOwnsNothing = true;
  static void destroy(T&) noexcept {}
};

template <>
struct ElementTraits<ffi::FfiOptionU64> {
  static constexpr bool kOwnsNothing = true;
  static void destroy(ffi::FfiOptionU64&) noexcept {}
};

template <>
struct ElementTraits<ffi::FfiVec> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::FfiVec& vec) noexcept {
    if (vec.table != nullptr) vec.table->destroy(&vec);
  }
};

template <>
struct ElementTraits<ffi::FfiStringPair> {
  static constexpr bool kOwnsNothing = false;
  static void destroy(ffi::FfiStringPair& pair) noexcept {
    ElementTraits<ffi::FfiVec>::destroy(pair.first);
    ElementTraits<ffi::FfiVec>::destroy(pair.second);
  }
};

// The engine's static tables. Each element kind has one; further kinds are added with
// KESTRIX_DEFINE_VEC_TABLE (ffi_table_impl.hpp) in the source file that needs them.
template <class T>
const ffi::FfiVecTable* vec_table() noexcept;
template <class V>
const ffi::FfiArcTable* arc_table() noexcept;
template <class V>
const ffi::FfiBoxTable* box_table() noexcept;

template <>
const ffi::FfiVecTable* vec_table<std::uint8_t>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<std::int32_t>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<std::uint64_t>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<ffi::FfiOptionU64>() noexcept;

// Tables of lists in pooled storage (detail::pooled_allocate): released like any list of the
// engine's, by whichever side holds one, and grown or shrunk into ordinary storage, after which it
// is an ordinary list. Defined with KESTRIX_DEFINE_POOLED_VEC_TABLE.
template <class T>
const ffi::FfiVecTable* pooled_vec_table() noexcept;
template <>
const ffi::FfiVecTable* pooled_vec_table<ffi::FfiOptionU64>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<ffi::FfiVec>() noexcept;
template <>
const ffi::FfiVecTable* vec_table<ffi::FfiStringPair>() noexcept;
template <>
const ffi::FfiArcTable* arc_table<ffi::FfiVec>() noexcept;

#pragma GCC visibility pop

// The type identity a table writes.
ffi::FfiTypeIdentity type_identity(const ffi::FfiVecTable* table) noexcept;
// True when a vector with this table holds storage of the engine's own that may be taken over
// without copying: one of the engine's tables, or the same module pointer and key. Every vector
// table of the engine writes that record, also those of borrowed lists, whose storage is another
// record's: those are told by their tables and refused.
bool is_engine_vec_table(const ffi::FfiVecTable* table) noexcept;
// Whether a vector's table is that of a borrowed list (see borrow_sizes), whose release does nothing.
inline bool vec_is_borrowed(const ffi::FfiVecTable* table) noexcept {
  return table == &detail::kBorrowedSizesTable || table == &detail::kBorrowedBytesTable;
}

// An owning FfiVec of T. A vector received from a module may be read, grown and released like one
// of the engine's: growth goes through the vector's own table. The engine's own storage grows
// directly instead, so that running out of memory is std::bad_alloc; every factory and growing
// operation may throw it, and leaves nothing behind when it does.
template <class T>
class Vec {
  static_assert(std::is_trivially_copyable_v<T>, "elements are fixed-layout records");

 public:
  using value_type = T;

  // The empty form: nothing allocated, nothing to release.
  Vec() noexcept : raw_(empty_form()) {}
  Vec(std::initializer_list<T> values) : Vec() { append(std::span<const T>(values.begin(), values.size())); }
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  Vec(Vec&& other) noexcept : raw_(other.raw_) { other.raw_ = empty_form(); }
  Vec& operator=(Vec&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = other.raw_;
      other.raw_ = empty_form();
    }
    return *this;
  }
  ~Vec() { reset(); }

  // Takes over a vector of T with whatever table it carries.
  static Vec adopt(ffi::FfiVec raw) noexcept {
    Vec vec;
    vec.raw_ = raw;
    return vec;
  }

  static Vec with_capacity(std::uint64_t capacity) {
    Vec vec;
    vec.reserve(capacity);
    return vec;
  }

  // length elements, every byte zero.
  static Vec zeroed(std::uint64_t length) {
    Vec vec;
    if (length != 0) {
      vec.raw_.data = detail::ffi_allocate(length, sizeof(T), true);
      vec.raw_.length = length;
      vec.raw_.capacity = length;
    }
    return vec;
  }

  // length elements, left unwritten for the caller to fill.
  static Vec uninitialized(std::uint64_t length) {
    Vec vec;
    if (length != 0) {
      vec.raw_.data = detail::ffi_allocate(length, sizeof(T), false);
      vec.raw_.length = length;
      vec.raw_.capacity = length;
    }
    return vec;
  }

  static Vec copy_of(std::span<const T> values) requires ElementTraits<T>::kOwnsNothing {
    Vec vec;
    if (values.empty()) return vec;
    // The capacity that appending to the empty form gives, allocated directly: shapes and strides
    // are copied on every view.
    const std::uint64_t capacity = values.size() < 4 ? 4 : values.size();
    vec.raw_.data = detail::ffi_allocate(capacity, sizeof(T), false);
    std::memcpy(vec.raw_.data, values.data(), values.size() * sizeof(T));
    vec.raw_.length = values.size();
    vec.raw_.capacity = capacity;
    return vec;
  }

  // Turns a vector from anywhere into an engine list: the storage is taken over when the
  // table is the engine's own; otherwise the elements are copied and the vector is
  // released through its own table.
  static Vec into_engine(ffi::FfiVec raw) requires ElementTraits<T>::kOwnsNothing {
    if (raw.table != nullptr && is_engine_vec_table(raw.table)) {
      Vec vec = adopt(raw);
      vec.raw_.table = vec_table<T>();
      return vec;
    }
    // Without a table nobody can release the storage; only its contents are kept. With one, it is
    // released through it also when the copy finds no memory.
    const Vec received = raw.table != nullptr ? adopt(raw) : Vec();
    return copy_of(std::span<const T>(static_cast<const T*>(raw.data), raw.length));
  }

  // Hands the vector over; this object is left as the empty form.
  ffi::FfiVec release() && noexcept {
    ffi::FfiVec raw = raw_;
    raw_ = empty_form();
    return raw;
  }

  const ffi::FfiVec& raw() const noexcept { return raw_; }
  T* data() noexcept { return static_cast<T*>(raw_.data); }
  const T* data() const noexcept { return static_cast<const T*>(raw_.data); }
  std::uint64_t size() const noexcept { return raw_.length; }
  std::uint64_t capacity() const noexcept { return raw_.capacity; }
  bool empty() const noexcept { return raw_.length == 0; }
  std::span<T> span() noexcept { return {data(), static_cast<std::size_t>(raw_.length)}; }
  std::span<const T> span() const noexcept { return {data(), static_cast<std::size_t>(raw_.length)}; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + raw_.length; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + raw_.length; }
  T& operator[](std::uint64_t index) noexcept { return data()[index]; }
  const T& operator[](std::uint64_t index) const noexcept { return data()[index]; }

  // Room for at least `additional` more elements, exactly that much when it must grow.
  void reserve(std::uint64_t additional) { grow_to(target_for(additional), 0); }

  // Room for at least `additional` more elements, growing as push_back does (at least doubling):
  // the next `additional` push_backs cannot fail. For handing over an element that owns storage,
  // which must not be lost when growing finds no memory.
  void make_room(std::uint64_t additional) {
    if (raw_.capacity - raw_.length < additional) grow_to(target_for(additional), 1);
  }

  void push_back(const T& value) {
    make_room(1);
    std::memcpy(data() + raw_.length, &value, sizeof(T));
    ++raw_.length;
  }

  void append(std::span<const T> values) {
    if (values.empty()) return;
    make_room(values.size());
    std::memcpy(data() + raw_.length, values.data(), values.size() * sizeof(T));
    raw_.length += values.size();
  }

  void shrink_to_fit() {
    if (raw_.table == vec_table<T>()) return detail::shrink_vec(raw_, sizeof(T), alignof(T));
    raw_.table->shrink_to_fit(&raw_);
  }

 private:
  // The length `additional` more elements take; std::bad_alloc when it would not fit in 64 bits.
  std::uint64_t target_for(std::uint64_t additional) const {
    std::uint64_t target = 0;
    if (__builtin_add_overflow(raw_.length, additional, &target)) throw std::bad_alloc();
    return target;
  }

  // The engine's own storage grows here, failing with std::bad_alloc; any other (a module's, or a
  // list borrowed from another record) grows through its own table.
  void grow_to(std::uint64_t target, std::uint8_t exactness) {
    if (raw_.table == vec_table<T>()) return detail::grow_vec(raw_, target, exactness, sizeof(T), alignof(T));
    raw_.table->grow_capacity_to(&raw_, target, exactness);
  }

  // Made directly, not through a Vec: every move hands one to the moved-from vector.
  static ffi::FfiVec empty_form() noexcept {
    return ffi::FfiVec{reinterpret_cast<void*>(alignof(T)), 0, 0, vec_table<T>()};
  }

  void reset() noexcept {
    if (raw_.table != nullptr) raw_.table->destroy(&raw_);
    raw_ = empty_form();
  }

  ffi::FfiVec raw_;
};

// An owned text: a vector of UTF-8 bytes.
using String = Vec<std::uint8_t>;

// A new string with capacity equal to length (the empty form for the empty text).
String copy_text(std::string_view text);
// A string over text that lasts as long as the process (a literal), which takes no memory: for a
// message where there is none left. Releasing it does nothing; growing it first copies it.
ffi::FfiString lasting_text(std::string_view text) noexcept;
// Reads a string through data and length only.
inline std::string_view text_view(const ffi::FfiString& text) noexcept {
  return text.length == 0 ? std::string_view()
                          : std::string_view(static_cast<const char*>(text.data), text.length);
}
inline std::string_view text_view(const String& text) noexcept {
  return text_view(text.raw());
}

// Shared pointers to a byte vector: the buffer of a tensor.
// A new shared block holding the vector, strong count 1 and weak count 1.
ffi::FfiArc share_bytes(Vec<std::uint8_t> bytes);
// A new holder of the same value through the holder's own table (slot 4).
inline ffi::FfiArc arc_clone(const ffi::FfiArc& holder) noexcept {
  ffi::FfiArc copy;
  holder.table->clone(&copy, &holder);
  return copy;
}
// Gives up a holder through its own table (slot 3).
inline void arc_release(ffi::FfiArc& holder) noexcept {
  if (holder.table != nullptr) holder.table->destroy(holder.value, 0);
  holder = ffi::FfiArc{nullptr, nullptr};
}
inline std::uint64_t arc_strong_count(const ffi::FfiArc& holder) noexcept {
  return holder.table->strong_count(&holder);
}

// Borrowed records: a buffer holder or a list of sizes that reads another record's storage
// without owning any of it, for views that never outlive what they view (the elements of an
// 'each' loop, while the loop runs). Releasing one does nothing. Cloning a borrowed holder gives
// a real holder of the buffer, and growing a borrowed list first copies it into storage of its
// own; neither ever reaches an action module (see payload_make_owned).
inline bool buffer_is_borrowed(const ffi::FfiArc& holder) noexcept {
  return holder.table == &detail::kBorrowedSharedTable || holder.table == &detail::kBorrowedLentTable;
}
const ffi::FfiVecTable* borrowed_sizes_table() noexcept;
// True when the holder's buffer can be borrowed: the engine's own shared or lent block, or borrowed.
bool buffer_borrowable(const ffi::FfiArc& holder) noexcept;
// A borrowed holder of a borrowable buffer.
ffi::FfiArc borrow_buffer(const ffi::FfiArc& holder) noexcept;
// A borrowed list over `sizes` (the empty form when there are none).
ffi::FfiVec borrow_sizes(std::span<const std::uint64_t> sizes) noexcept;
// A new holder of the same bytes in a block of its own, which holds the given holder's buffer
// until its last holder goes. Holders taken from it (and views borrowing from it) touch only its
// own count: one thread's many views of a buffer that many threads share do not all write the
// buffer's one count. It never grants exclusive access, and it is borrowable. A lent buffer's own
// lender lends it again.
ffi::FfiArc lend_buffer(const ffi::FfiArc& holder);
// Replaces a holder by one of a block lent from its buffer, as lend_buffer makes, which takes the
// holder's own reference over. std::bad_alloc, with the holder as it was, when there is no memory.
void lend_in_place(ffi::FfiArc& holder);

// Holders handed to an action module: the engine's buffers reach a module under tables of their own
// (the same blocks), which count the module's references apart from the engine's, exactly, those a
// module keeps across calls included. hand_to_module makes a holder one of them (a module's own
// buffer that the engine holds too is lent to it first: std::bad_alloc, with the holder as it was,
// when there is no memory); take_from_module makes one the engine's again, when the engine takes
// over an answer that holds it.
void hand_to_module(ffi::FfiArc& holder);
void take_from_module(ffi::FfiArc& holder) noexcept;
inline bool is_handed(const ffi::FfiArc& holder) noexcept {
  return holder.table == &detail::kHandedSharedTable || holder.table == &detail::kHandedLentTable;
}
// The references an action module holds of a buffer: a handed holder's count of them; for a module's
// own buffer, all there are.
std::uint64_t module_references(const ffi::FfiArc& holder) noexcept;
// Whether a holder's block is the engine's (shared, lent, borrowed or handed): its record and its
// bytes are the engine's, which no record of an answer may own.
bool is_engine_buffer(const ffi::FfiArc& holder) noexcept;

// Releases a box and its value through its own table.
inline void box_release(ffi::FfiBox& box) noexcept {
  if (box.table != nullptr) box.table->destroy(box.value, 0, 1);
  box = ffi::FfiBox{nullptr, nullptr};
}

}  // namespace kestrix
