#pragma once

// Small UTF-8 helpers for message texts: lossy decoding, Unicode white space and the
// quoted, escaped form of a text inside a message.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at the start of `bytes` (not empty). `length` receives the bytes
// consumed; an invalid sequence gives kInvalid and the length of its maximal valid prefix
// (at least 1), so that each such prefix becomes one replacement character.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t decode(std::string_view bytes, std::size_t& length) noexcept;

void append(std::string& out, char32_t code_point);
std::string lossy(std::string_view bytes);

// The White_Space property.
bool is_white_space(char32_t code_point) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;

// The text in double quotes, with backslash escapes for quotes, backslashes, tab, carriage
// return, line feed and zero, and \u{hex} for other unprintable characters and combining marks.
void append_quoted(std::string& out, std::string_view text);

}  // namespace kestrix::utf8
