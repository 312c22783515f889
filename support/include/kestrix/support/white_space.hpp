#pragma once

// The two kinds of white space in the system, one per meaning:
//
// - Unicode White_Space (unicode::is_white_space, 25 characters): what stands between the tokens of
//   the pipeline language, what is trimmed from texts read as values (arguments, numbers, the
//   environment's folder settings) and what separates a checksum manifest's digest from its name.
// - Format white space (is_format_white_space): space, tab, line feed and carriage return, what JSON
//   allows between its tokens and version requirements around their parts. Machine-written formats
//   take no other blank characters.

#include <string_view>

#include "kestrix/support/unicode.hpp"

namespace kestrix::text {

inline bool is_format_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `text` (UTF-8) without the Unicode white space at both ends; bytes that do not decode are kept.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kestrix::text
