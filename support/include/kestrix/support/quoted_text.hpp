#pragma once

// A text between double quotes, as debug output writes it: a double quote and a backslash get a
// backslash before them; tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
// other controls, format characters, combining marks and other characters that do not print
// (unicode::is_debug_escaped) are written \u{...} with their code point in lower-case hexadecimal;
// everything else, the single quote included, stands as it is. Bytes that do not decode show as
// U+FFFD (utf8::replace_invalid_sequences), so the result is always valid UTF-8.

#include <string>
#include <string_view>

namespace kestrix::text {

void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

}  // namespace kestrix::text
