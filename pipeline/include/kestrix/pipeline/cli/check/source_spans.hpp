#pragma once

// Where a name stands in pipeline source, for the check command's diagnostics. Names are found in
// bytes; the diagnostics renderer counts characters, as the parser's own spans do.

#include <cstddef>
#include <string_view>

#include "kestrix/parser/parse_error.hpp"

namespace kestrix::cli {

// Byte offsets into the source, end exclusive.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// The first whole-word occurrence of `name` outside comment lines ("#" or "//" after leading white
// space). A name beginning with "$" only needs to end at a word boundary ($count is not found in
// $counter); any other name must start and end at one. A "/" in the name also matches a "." in the
// source, since a call written p.scale is known by the name p/scale. Without such an occurrence:
// the first occurrence anywhere, else (0, 1), or (0, 0) for an empty source.
ByteSpan find_name_span(std::string_view source, std::string_view name);

// The span in characters of the source (as utf8::decode_replacing_each_byte counts them): each end
// is the number of characters that start before its byte offset.
Span character_span(std::string_view source, ByteSpan bytes);

// find_name_span in characters.
Span name_span(std::string_view source, std::string_view name);

}  // namespace kestrix::cli
