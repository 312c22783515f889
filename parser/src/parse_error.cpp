/*
 * Keeps the set of tokens a failed parse expected and turns a ParseError into message text.
 * ExpectedSet stores characters below 128 in two bit words, other characters in a sorted vector
 * and the end of input in a flag. Messages list the tokens in the order that tokens() yields, so
 * the wording does not depend on the order of insertion.
 */
#include "kestrix/parser/parse_error.hpp"

#include <algorithm>
#include <bit>

#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {

void ExpectedSet::add(Token token) {
  if (token) {
    add_char(*token);
  } else {
    end_ = true;
  }
}

void ExpectedSet::add_char(char32_t c) {
  if (c < 128) {
    // 'a' is 97, so it sets bit 33 of word 1.
    bits_[c / 64] |= std::uint64_t{1} << (c % 64);
    return;
  }
  // The vector stays ascending and free of duplicates; contains() relies on the order for its
  // binary search, and size() counts the elements as they are.
  auto it = std::lower_bound(others_.begin(), others_.end(), c);
  if (it == others_.end() || *it != c) others_.insert(it, c);
}

void ExpectedSet::merge(const ExpectedSet& other) {
  bits_[0] |= other.bits_[0];
  bits_[1] |= other.bits_[1];
  end_ = end_ || other.end_;
  for (char32_t c : other.others_) add_char(c);
}

bool ExpectedSet::contains(Token token) const {
  if (!token) return end_;
  const char32_t c = *token;
  if (c < 128) return (bits_[c / 64] >> (c % 64)) & 1;
  return std::binary_search(others_.begin(), others_.end(), c);
}

std::size_t ExpectedSet::size() const {
  return static_cast<std::size_t>(std::popcount(bits_[0]) + std::popcount(bits_[1])) + others_.size() +
         (end_ ? 1 : 0);
}

std::vector<Token> ExpectedSet::tokens() const {
  std::vector<Token> out;
  out.reserve(size());
  // Walking the codes upwards and then the sorted vector gives ascending order, with the end of
  // input last.
  for (char32_t c = 0; c < 128; ++c) {
    if ((bits_[c / 64] >> (c % 64)) & 1) out.emplace_back(c);
  }
  for (char32_t c : others_) out.emplace_back(c);
  if (end_) out.emplace_back(std::nullopt);
  return out;
}

namespace {

// A character of the source quoted with its controls escaped (a line feed as \n, ESC as \u{1b}):
// the text reaches terminals and exceptions alike, and escaping it again changes nothing.
std::string token_text(Token token, bool as_found) {
  if (!token) return "end of input";
  std::string character;
  utf8::append(character, *token);
  std::string out = as_found ? "character '" : "'";
  text::append_escaped_controls(out, character);
  out.push_back('\'');
  return out;
}

}  // namespace

std::vector<std::string> expected_token_list(const ParseError& error) {
  std::vector<std::string> out;
  for (const Token& token : error.expected.tokens()) out.push_back(token_text(token, false));
  return out;
}

std::string format_parse_error(const ParseError& error) {
  if (error.reason.kind == ParseErrorReason::Kind::Custom) return error.reason.message;
  if (error.reason.kind == ParseErrorReason::Kind::Unclosed) {
    std::string out = "unclosed delimiter '";
    utf8::append(out, error.reason.delimiter);
    out.push_back('\'');
    return out;
  }
  // With 'x' found and '/' and '#' expected this gives: unexpected character 'x', expected one of
  // '#', '/'.
  std::string out = "unexpected " + token_text(error.found, true);
  const std::vector<std::string> expected = expected_token_list(error);
  if (expected.empty()) return out;
  out += expected.size() == 1 ? ", expected " : ", expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) out += ", ";
    out += expected[i];
  }
  return out;
}

}  // namespace kestrix
