#pragma once

// The lowest layer of the pipeline language: whitespace and line comments, identifiers, keywords and
// the reserved words. There is no tokenizer; every rule reads characters of the Input directly.

#include <optional>
#include <string>
#include <string_view>

#include "combinator.hpp"

namespace kestrix::parser {

// What starts an identifier: an ASCII letter or "_".
constexpr bool is_identifier_start(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
}
// What continues one: an ASCII letter, digit or "_".
constexpr bool is_ascii_word_char(char32_t c) {
  return is_identifier_start(c) || (c >= U'0' && c <= U'9');
}

// One or more White_Space characters.
Result<Unit> whitespace_run(Input& in, std::size_t pos);
// "\r\n", or one of "\n", "\r", U+000B, U+000C, U+0085, U+2028, U+2029. Fails expecting '\r' and '\n'.
Result<Unit> line_end(Input& in, std::size_t pos);
// "#" or "//", then everything up to and including the first line end. A comment that reaches the end
// of the text without a line end fails there.
Result<Unit> line_comment(Input& in, std::size_t pos);
// A whitespace run, else a line comment.
Result<Unit> padding_item(Input& in, std::size_t pos);
// Zero or more padding items; never fails. Where it stops it keeps the failed item as its candidate, so
// a rule failing right after it also expects '#' and '/'.
Result<Unit> spacing(Input& in, std::size_t pos);

// An ASCII letter or "_", then ASCII letters, digits and "_". Its candidate is the failure at the first
// character that does not continue it.
Result<Span> identifier_span(Input& in, std::size_t pos);
Result<std::string> identifier(Input& in, std::size_t pos);
// A whole identifier equal to `word` (case-sensitive). Another identifier fails over its span, ranked at
// its end, expecting and finding nothing.
Result<Unit> keyword(Input& in, std::size_t pos, std::string_view word);
// spacing, keyword, spacing.
Result<Unit> padded_keyword(Input& in, std::size_t pos, std::string_view word);

// spacing, a fixed text compared character by character, spacing (for "{", "}", ">>", "=>").
Result<Unit> padded_token(Input& in, std::size_t pos, std::u32string_view text);

// The hot rules read straight into a sequence, without a result to build and take apart again: each
// equals seq.take(rule(in, seq.pos())), giving back the value or nothing when the rule failed.
void spacing_into(Input& in, Sequence& seq);
inline std::optional<Span> identifier_span_into(Input& in, Sequence& seq) {
  const std::size_t pos = seq.pos();
  if (in.at_end(pos) || !is_identifier_start(in[pos])) {
    seq.note(unexpected_at(in, pos));
    return std::nullopt;
  }
  std::size_t p = pos + 1;
  while (!in.at_end(p) && is_ascii_word_char(in[p])) ++p;
  seq.advance(p);
  seq.note(unexpected_at(in, p));
  return Span{pos, p};
}
std::optional<std::string> identifier_into(Input& in, Sequence& seq);
bool keyword_into(Input& in, Sequence& seq, std::string_view word);

bool is_reserved_word(std::string_view name);
// Refuses a reserved word with "'{}' is a reserved keyword" over `span`; otherwise yields the name with
// the position at the end of the span.
Result<std::string> check_reserved_word(Input& in, std::string name, Span span);

}  // namespace kestrix::parser
