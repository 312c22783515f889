/*
 * Renders UTF-8 text for display in two ways: inside double quotes with debug escapes, or bare
 * with control characters escaped. Both take one decoded character at a time off the front and
 * append it or its escape. The bare form leaves backslashes alone, so a real newline and a typed
 * \n can look the same.
 */
#include "kestrix/support/quoted_text.hpp"

#include <fmt/format.h>

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::text {
namespace {

// The backslash escape of a character that has a short one, else nullptr.
const char* short_escape(char32_t c) {
  switch (c) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\n':
      return "\\n";
    case U'\0':
      return "\\0";
    default:
      return nullptr;
  }
}

// The character written as an escape: its short one, else \u{...}.
void append_escape(std::string& out, char32_t c) {
  if (const char* escape = short_escape(c)) {
    out += escape;
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

// The C0 controls, DEL and the C1 controls U+0080 to U+009F.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const utf8::Decoded c = utf8::decode_next(text);
    text.remove_prefix(c.length);
    if (short_escape(c.code_point) != nullptr || unicode::is_debug_escaped(c.code_point)) {
      append_escape(out, c.code_point);
    } else {
      utf8::append(out, c.code_point);
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_escaped_controls(std::string& out, std::string_view text, Layout layout) {
  while (!text.empty()) {
    const utf8::Decoded c = utf8::decode_next(text);
    text.remove_prefix(c.length);
    // The character is already off the front, so text starts with the one after it: "\r\n" stays
    // whole, while a lone "\r" is escaped even when the layout is kept.
    const bool kept = layout == Layout::Kept && (c.code_point == U'\n' || c.code_point == U'\t' ||
                                                 (c.code_point == U'\r' && text.starts_with('\n')));
    if (is_control(c.code_point) && !kept) {
      append_escape(out, c.code_point);
    } else {
      utf8::append(out, c.code_point);
    }
  }
}

std::string escape_controls(std::string_view text, Layout layout) {
  std::string out;
  // A first guess: escapes make the result longer.
  out.reserve(text.size());
  append_escaped_controls(out, text, layout);
  return out;
}

}  // namespace kestrix::text
