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

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const utf8::Decoded c = utf8::decode_next(text);
    text.remove_prefix(c.length);
    if (const char* escape = short_escape(c.code_point)) {
      out += escape;
    } else if (unicode::is_debug_escaped(c.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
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

}  // namespace kestrix::text
