/*
 * Decodes source text into characters and expands the compact failures that rules pass around into
 * full error records. A custom failure holds only an index into its Input's messages, so the same
 * Input must convert it. Two primitive tests, for a fixed text and for the end, build their
 * failures here too.
 */
#include "combinator.hpp"

#include "kestrix/support/utf8.hpp"

namespace kestrix::parser {

Input::Input(std::string_view utf8_text) : chars_(utf8::decode_replacing_each_byte(utf8_text)) {}

std::string Input::text(std::size_t start, std::size_t end) const {
  // Names are mostly ASCII: copy them byte for byte (into an unfilled buffer) and encode only from the
  // first other character.
  std::string out;
  std::size_t i = start;
  // The returned count trims the string to its ASCII prefix; start must not exceed end, or the
  // unsigned difference wraps.
  out.resize_and_overwrite(end - start, [&](char* buffer, std::size_t) {
    for (; i < end && chars_[i] < 0x80; ++i) buffer[i - start] = static_cast<char>(chars_[i]);
    return i - start;
  });
  for (; i < end; ++i) utf8::append(out, chars_[i]);
  return out;
}

Failure Input::custom_failure(Span span, std::string message) {
  Failure failure;
  failure.kind = Failure::Kind::Custom;
  // The index is read before the push, so it names the entry about to be added.
  failure.custom = static_cast<std::uint32_t>(customs_.size());
  failure.position = span.end;
  customs_.push_back({span, std::move(message)});
  return failure;
}

Span Input::span_of(const Failure& failure) const {
  switch (failure.kind) {
    case Failure::Kind::Word:
      return {failure.start, failure.position};
    case Failure::Kind::Custom:
      return customs_[failure.custom].span;
    case Failure::Kind::AtToken:
      break;
  }
  // With five characters, position 2 gives [2, 3) and position 5 gives the empty [5, 5).
  return at_end(failure.position) ? Span{size(), size()} : Span{failure.position, failure.position + 1};
}

Token Input::found_by(const Failure& failure) const {
  if (failure.kind != Failure::Kind::AtToken) return Token{};
  return token_at(failure.position);
}

ParseError Input::to_parse_error(const Failure& failure) const {
  ParseError error;
  error.span = span_of(failure);
  if (failure.kind == Failure::Kind::Custom) {
    error.reason = ParseErrorReason::custom(customs_[failure.custom].message);
  }
  // For 'a' (97), this tests bit 33 of the second word.
  for (char32_t c = 0; c < 128; ++c) {
    if ((failure.expected_bits[c / 64] >> (c % 64)) & 1) error.expected.add_char(c);
  }
  if (failure.expects_end) error.expected.add_end();
  error.found = found_by(failure);
  error.position = failure.position;
  return error;
}

Result<Unit> text_token(const Input& in, std::size_t pos, std::u32string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Reading "abc" against "abx" from 0 fails at position 2, expecting 'c'; expected characters
    // must be ASCII.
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
