#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/render/markup.hpp"

// Styled text as a row of characters with their terminal columns, for laying text out.
namespace kestrix::render {

struct Glyph {
  char32_t c;
  std::size_t columns;
  TextStyle style;
};

// C0 controls, DEL and C1 controls: what could start an escape sequence or move the cursor.
bool is_control(char32_t c);

// `text` as valid UTF-8 without control characters: each becomes U+FFFD, the line feed excepted.
std::string sanitized(std::string_view text);

std::vector<Glyph> to_glyphs(const StyledText& text);
StyledText from_glyphs(const std::vector<Glyph>& glyphs);
std::size_t columns_of(const std::vector<Glyph>& glyphs);

}  // namespace kestrix::render
