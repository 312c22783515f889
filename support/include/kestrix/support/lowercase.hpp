#pragma once

// Unicode lower case, for matching search terms without regard to case.

#include <string>
#include <string_view>

namespace kestrix::unicode {

// The full Unicode lower-case mapping of one character, appended to `out` as UTF-8 (one character,
// or two for U+0130).
void append_lowercase(std::string& out, char32_t c);

// The full lower-case form of UTF-8 text, character by character (no rule that looks at the
// neighbours, such as the final form of sigma). Bytes that start no valid sequence become U+FFFD.
std::string to_lowercase(std::string_view text);

}  // namespace kestrix::unicode
