#include "glyphs.hpp"

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::render {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf8::decode_replacing_each_byte(utf8::replace_invalid_sequences(text))) {
    utf8::append(out, is_control(c) && c != U'\n' ? utf8::kReplacement : c);
  }
  return out;
}

std::vector<Glyph> to_glyphs(const StyledText& text) {
  std::vector<Glyph> out;
  for (const StyledRun& run : text.runs()) {
    for (char32_t c : utf8::decode_replacing_each_byte(run.text)) {
      out.push_back({c, static_cast<std::size_t>(unicode::column_width(c)), run.style});
    }
  }
  return out;
}

StyledText from_glyphs(const std::vector<Glyph>& glyphs) {
  StyledText out;
  std::string run;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    utf8::append(run, glyphs[i].c);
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
