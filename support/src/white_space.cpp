/*
 * Trims white space from both ends of UTF-8 text in one forward pass and returns a view into the
 * caller's bytes, empty when there is nothing but white space.
 */
#include "kestrix/support/white_space.hpp"

#include "kestrix/support/utf8.hpp"

namespace kestrix::text {

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t first = text.size();
  std::size_t last_end = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const utf8::Decoded c = utf8::decode_next(text.substr(position));
    // Bytes that do not decode count as text, so they are kept.
    if (!c.valid || !unicode::is_white_space(c.code_point)) {
      if (first == text.size()) first = position;
      last_end = position + c.length;
    }
    position += c.length;
  }
  return first == text.size() ? std::string_view() : text.substr(first, last_end - first);
}

}  // namespace kestrix::text
