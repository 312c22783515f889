#include "kestrix/parser/combinator.hpp"

#include "kestrix/parser/unicode.hpp"

namespace kestrix::parser {

Input::Input(std::string_view utf8_text) : chars_(unicode::decode_utf8(utf8_text)) {}

std::string Input::text(std::size_t start, std::size_t end) const {
  std::string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) unicode::append_utf8(out, chars_[i]);
  return out;
}

ParseError unexpected_at(const Input& in, std::size_t pos) {
  ParseError error;
  if (in.at_end(pos)) {
    error.span = {in.size(), in.size()};
    error.position = in.size();
  } else {
    error.span = {pos, pos + 1};
    error.found = in[pos];
    error.position = pos;
  }
  return error;
}

ParseError expected_at(const Input& in, std::size_t pos, char32_t expected) {
  ParseError error = unexpected_at(in, pos);
  error.expected.add_char(expected);
  return error;
}

ParseError word_mismatch(Span identifier) {
  ParseError error;
  error.span = identifier;
  error.position = identifier.end;
  return error;
}

ParseError custom_error(Span span, std::string message) {
  ParseError error;
  error.span = span;
  error.reason = ParseErrorReason::custom(std::move(message));
  error.position = span.end;
  return error;
}

Result<Unit> character(const Input& in, std::size_t pos, char32_t c) {
  if (!in.at_end(pos) && in[pos] == c) return success(Unit{}, pos + 1);
  return failure<Unit>(expected_at(in, pos, c));
}

Result<Unit> text_token(const Input& in, std::size_t pos, std::u32string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in.at_end(pos + i) || in[pos + i] != text[i]) return failure<Unit>(expected_at(in, pos + i, text[i]));
  }
  return success(Unit{}, pos + text.size());
}

Result<Unit> end_of_input(const Input& in, std::size_t pos) {
  if (in.at_end(pos)) return success(Unit{}, pos);
  ParseError error = unexpected_at(in, pos);
  error.expected.add_end();
  return failure<Unit>(std::move(error));
}

}  // namespace kestrix::parser
