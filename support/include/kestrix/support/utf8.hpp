#pragma once

// The one UTF-8 decoder and encoder. Decoding is strict (no overlong forms, no encoded surrogates,
// nothing above U+10FFFF); what happens to bytes that do not decode is up to the caller, and the
// system needs two rules for that:
//
// - Source text of a pipeline (decode_replacing_each_byte): every byte that starts no valid sequence
//   becomes its own U+FFFD. The parser counts positions and spans in these characters, so anything
//   that maps a span back onto the source (an error report drawing columns, say) must decode with
//   this rule too, or its columns drift after the first bad byte.
// - Texts of values and messages (replace_invalid_sequences): each maximal prefix of a sequence that
//   could still have become valid becomes one U+FFFD. That is the Unicode standard's rule, which
//   Python's "replace" error handler follows too, so an argument's text reads the same in a message
//   as in Python.
//
// The two rules differ only in how far they step after a bad byte; both take their step from
// decode_next.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrix::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
  char32_t code_point;  // kReplacement when the bytes do not decode
  std::uint8_t length;  // bytes taken: the whole sequence, or its maximal valid prefix (at least 1)
  bool valid;
  bool cut_off;  // not valid only because the bytes end inside a sequence that could still be valid
};

// The character at the start of `bytes`, which must not be empty.
Decoded decode_next(std::string_view bytes) noexcept;

bool is_valid(std::string_view bytes) noexcept;
// The same check with the decoder's message for the first fault: "invalid utf-8 sequence of {n}
// bytes from index {i}" (n: the maximal valid prefix that the fault breaks, 1 to 3; i: where the
// valid text ends) or, when the bytes end inside a sequence, "incomplete utf-8 byte sequence from
// index {i}".
std::expected<void, std::string> check(std::string_view bytes);

// Each byte that starts no valid sequence becomes one U+FFFD.
std::u32string decode_replacing_each_byte(std::string_view bytes);
// Each maximal prefix of an invalid sequence becomes one U+FFFD; the result is valid UTF-8.
std::string replace_invalid_sequences(std::string_view bytes);

void append(std::string& out, char32_t code_point);
std::string encode(std::u32string_view text);

}  // namespace kestrix::utf8
