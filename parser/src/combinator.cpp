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

Failure Input::custom_failure(Span span, std::string message) {
  messages_.push_back(std::move(message));
  Failure failure;
  failure.span = span;
  failure.position = span.end;
  failure.message = static_cast<std::uint32_t>(messages_.size());
  return failure;
}

ParseError Input::to_parse_error(const Failure& failure) const {
  ParseError error;
  error.span = failure.span;
  if (failure.message != 0) error.reason = ParseErrorReason::custom(messages_[failure.message - 1]);
  for (char32_t c = 0; c < 128; ++c) {
    if ((failure.expected_bits[c / 64] >> (c % 64)) & 1) error.expected.add_char(c);
  }
  if (failure.expects_end) error.expected.add_end();
  error.found = failure.found_token();
  error.position = failure.position;
  return error;
}

Result<Unit> text_token(const Input& in, std::size_t pos, std::u32string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in.at_end(pos + i) || in[pos + i] != text[i]) return failure<Unit>(expected_at(in, pos + i, text[i]));
  }
  return success(Unit{}, pos + text.size());
}

Result<Unit> end_of_input(const Input& in, std::size_t pos) {
  if (in.at_end(pos)) return success(Unit{}, pos);
  Failure error = unexpected_at(in, pos);
  error.expect_end();
  return failure<Unit>(error);
}

}  // namespace kestrix::parser
