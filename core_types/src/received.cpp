/*
 * Checks lists of texts that arrive as raw records and copies pairs of them into ordinary strings.
 * The order of the steps matters: the list itself is tested first, then each text in it, then that
 * no storage is held twice, and only then is the list adopted and so released at the end. A list
 * that is refused is not adopted and stays as it came.
 */
#include "kestrix/core_types/received.hpp"

#include <fmt/format.h>

#include "kestrix/core_types/ffi_containers.hpp"
#include "owned_storage.hpp"

namespace kestrix {

bool vec_readable(const ffi::FfiVec& vec, std::uint64_t element_size) noexcept {
  return vec.table != nullptr && vec_holds_its_length(vec, element_size);
}

std::expected<void, UnreadableText> check_text_list(const ffi::FfiVec& list,
                                                    std::uint64_t texts_per_item) noexcept {
  // An error without an item means the list itself is unreadable; take_text_pairs picks its
  // message by that.
  if (!vec_readable(list, sizeof(ffi::FfiString) * texts_per_item)) return std::unexpected(UnreadableText{});
  const auto* texts = static_cast<const ffi::FfiString*>(list.data);
  for (std::uint64_t item = 0; item < list.length; ++item) {
    for (std::uint64_t k = 0; k < texts_per_item; ++k) {
      // The error names the item and not the text: with two texts per item, a bad text at index 5
      // is reported as item 2.
      if (!vec_readable(texts[item * texts_per_item + k], 1)) return std::unexpected(UnreadableText{item});
    }
  }
  return {};
}

bool texts_held_once(const ffi::FfiVec& list, std::uint64_t texts_per_item) {
  detail::OwnedStorage storage;
  // Storage named by two texts would be freed twice once the list is adopted.
  return storage.own_text_list(list, texts_per_item) && storage.ranges_apart();
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> take_text_pairs(
    ffi::FfiVec list) {
  if (auto readable = check_text_list(list, 2); !readable) {
    if (!readable.error().item) return std::unexpected(std::string("unreadable list"));
    return std::unexpected(fmt::format("unreadable text in pair {}", *readable.error().item));
  }
  if (!texts_held_once(list, 2)) return std::unexpected(std::string("a text is held in two places"));
  // Readable, so released through its own table on every way out, also when the copies find no memory.
  const auto received = Vec<ffi::FfiStringPair>::adopt(list);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(received.size());
  for (const ffi::FfiStringPair& pair : received)
    pairs.emplace_back(text_view(pair.first), text_view(pair.second));
  return pairs;
}

}  // namespace kestrix
