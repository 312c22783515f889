/*
 * Checks and replaces control characters, and moves styled text between runs and single glyphs,
 * the form in which a line can be measured or edited by character. The copy made by sanitized is
 * rewritten only when is_clean turns the text down. Going to glyphs and back keeps the characters
 * and their styles, but neighbouring runs of equal style come back as one.
 */
#include "glyphs.hpp"

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::render {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

bool is_clean(std::string_view text, bool line_feeds) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 || byte == 0x7F) && !(line_feeds && byte == '\n')) return false;
      ++i;
      continue;
    }
    const utf8::Decoded c = utf8::decode_next(text.substr(i));
    // A C1 control such as U+0085 is two valid bytes in UTF-8, so it shows only once decoded.
    if (!c.valid || is_control(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

std::string sanitized(std::string_view text) {
  // Most text is clean already, and is copied as it is.
  if (is_clean(text, true)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf8::decode_replacing_each_byte(utf8::replace_invalid_sequences(text))) {
    utf8::append(out, is_control(c) && c != U'\n' ? utf8::kReplacement : c);
  }
  return out;
}

std::vector<Glyph> to_glyphs(const StyledText& text) {
  std::size_t bytes = 0;
  for (const StyledRun& run : text.runs()) bytes += run.text.size();
  std::vector<Glyph> out;
  out.reserve(bytes);  // at least one byte a character
  visit_glyphs(text, [&out](const Glyph& glyph) { out.push_back(glyph); });
  return out;
}

StyledText from_glyphs(const std::vector<Glyph>& glyphs) {
  StyledText out;
  std::string run;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    utf8::append(run, glyphs[i].c);
    // A run closes at the last glyph or where the next style differs: styles A, A, B give two
    // runs.
    if (i + 1 == glyphs.size() || !(glyphs[i + 1].style == glyphs[i].style)) {
      out.append(run, glyphs[i].style);
      run.clear();
    }
  }
  return out;
}

std::size_t columns_of(const std::vector<Glyph>& glyphs) {
  std::size_t columns = 0;
  for (const Glyph& glyph : glyphs) columns += glyph.columns;
  return columns;
}

}  // namespace kestrix::render
