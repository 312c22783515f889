#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

// Styled text as a row of characters with their terminal columns, for laying text out.
namespace kestrix::render {

struct Glyph {
  char32_t c;
  std::size_t columns;
  TextStyle style;
};

// C0 controls, DEL and C1 controls: what could start an escape sequence or move the cursor.
bool is_control(char32_t c);

// Whether `text` is valid UTF-8 without control characters (the line feed excepted when `line_feeds`).
bool is_clean(std::string_view text, bool line_feeds);

// `text` as valid UTF-8 without control characters: each becomes U+FFFD, the line feed excepted.
std::string sanitized(std::string_view text);

// Calls visit(glyph) for each character of the text in order, without holding them all: what
// to_glyphs would give, for text that is only read once.
template <class Visit>
void visit_glyphs(const StyledText& text, Visit&& visit) {
  for (const StyledRun& run : text.runs()) {
    const std::string_view bytes = run.text;
    std::size_t i = 0;
    while (i < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte < 0x80) {  // the bulk of any report: a control takes no column, any other one
        visit(Glyph{byte, byte < 0x20 || byte == 0x7F ? 0u : 1u, run.style});
        ++i;
        continue;
      }
      const utf8::Decoded c = utf8::decode_next(bytes.substr(i));
      visit(Glyph{c.code_point, static_cast<std::size_t>(unicode::column_width(c.code_point)), run.style});
      i += c.valid ? c.length : 1;
    }
  }
}

std::vector<Glyph> to_glyphs(const StyledText& text);
StyledText from_glyphs(const std::vector<Glyph>& glyphs);
std::size_t columns_of(const std::vector<Glyph>& glyphs);

}  // namespace kestrix::render
