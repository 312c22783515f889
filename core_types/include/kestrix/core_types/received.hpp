#pragma once

// Checks of containers received from a module, made before anything reads them. A record that
// fails a check is read no further and is not released: its tables cannot be trusted either.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/ffi.h"

namespace kestrix {

// Why a value received from a module (a payload, a description) is refused.
struct Refusal {
  std::string message;
  // Every record could be read and no list is held twice, so the value may still be released: only
  // its nesting is refused. Otherwise it is left alone, since a release would follow what cannot be
  // trusted, or free a list twice.
  bool releasable = false;
};

// The most bytes one block can span: no address space holds more, and none wraps past its end.
inline constexpr std::uint64_t kMostBlockBytes = std::uint64_t{1} << 62;

// Whether a vector of elements of `element_size` bytes has storage for its length: none needed for no
// elements, else a data pointer and a capacity for them (a length past the capacity names storage the
// vector does not have). A capacity whose bytes pass what an address space can hold names storage
// that cannot exist, so it is refused like a length past it; one merely larger than the real block
// cannot be told from outside. Inline: every tensor an action hands back is checked so, three vectors
// at a time.
inline bool vec_holds_its_length(const ffi::FfiVec& vec, std::uint64_t element_size) noexcept {
  if (vec.length == 0 && (vec.capacity == 0 || vec.data == nullptr)) return true;
  return vec.data != nullptr && vec.length <= vec.capacity &&
         vec.capacity <= kMostBlockBytes / element_size &&
         reinterpret_cast<std::uintptr_t>(vec.data) <= UINTPTR_MAX - vec.capacity * element_size;
}
// A vector can be read when it carries a table and holds its length.
bool vec_readable(const ffi::FfiVec& vec, std::uint64_t element_size) noexcept;

// Where a list of texts cannot be read: the first item holding an unreadable text, or no item
// when the vector itself cannot be read.
struct UnreadableText {
  std::optional<std::uint64_t> item;
};

// A vector of texts (one text per item) or of text pairs (two per item) that can be read
// throughout: the vector and every text in it.
std::expected<void, UnreadableText> check_text_list(const ffi::FfiVec& list,
                                                    std::uint64_t texts_per_item) noexcept;

// Whether a vector of texts that passed check_text_list owns each of its blocks once: its own and its
// texts'. One that does not would have a block released twice. May throw std::bad_alloc.
bool texts_held_once(const ffi::FfiVec& list, std::uint64_t texts_per_item);

// Copies a vector of text pairs received from a module, in order, then hands it back to its
// owner through its own table. A vector that fails check_text_list or texts_held_once is refused
// with a message and left alone.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> take_text_pairs(
    ffi::FfiVec list);

}  // namespace kestrix
