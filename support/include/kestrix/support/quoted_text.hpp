#pragma once

// Texts written so that they can be read back and never steer a terminal.
//
// A text between double quotes, as debug output writes it: a double quote and a backslash get a
// backslash before them; tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
// other controls, format characters, combining marks and other characters that do not print
// (unicode::is_debug_escaped) are written \u{...} with their code point in lower-case hexadecimal;
// everything else, the single quote included, stands as it is. Bytes that do not decode show as
// U+FFFD (utf8::replace_invalid_sequences), so the result is always valid UTF-8.
//
// A text from outside (a server's answer, a manifest, a receipt, a module, a file name, an
// environment value) quoted in a message: only its control characters (C0, DEL and C1: what could
// start an escape sequence or move the cursor) are written as the quoted form writes them, \n or
// \u{1b}; everything else stands as it is, quotes and backslashes included, so the message reads
// as before for every text that prints. Bytes that do not decode show as U+FFFD.

#include <string>
#include <string_view>

namespace kestrix::text {

void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Which of the layout characters stand as they are in escape_controls.
enum class Layout {
  Escaped,  // every control character escaped
  Kept,     // line feeds and tabs (and a carriage return before a line feed) stand as they are, for
            // a text printed as it was written
};

void append_escaped_controls(std::string& out, std::string_view text, Layout layout = Layout::Escaped);
std::string escape_controls(std::string_view text, Layout layout = Layout::Escaped);

}  // namespace kestrix::text
