#pragma once

// The parser's error: where the text stopped making sense (a span in characters), the tokens it
// expected there or the reason it gives, and the one-line text shown to the user.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix {

// A stretch of source text in characters (Unicode scalar values), end exclusive. The characters are
// those of utf8::decode_replacing_each_byte: each byte that starts no valid sequence counts as one.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// One token of an error: a character, or the end of the input (no value).
using Token = std::optional<char32_t>;

// The set of tokens a failure expected. ASCII characters and the end of the input (all the grammar ever
// names) live in a bit mask, so building and merging sets on the hot path never allocates.
class ExpectedSet {
 public:
  void add(Token token);
  void add_char(char32_t c);
  void add_end() { end_ = true; }
  void merge(const ExpectedSet& other);
  bool contains(Token token) const;
  bool empty() const { return bits_[0] == 0 && bits_[1] == 0 && !end_ && others_.empty(); }
  std::size_t size() const;
  // Characters in ascending order, the end of the input last.
  std::vector<Token> tokens() const;
  friend bool operator==(const ExpectedSet&, const ExpectedSet&) = default;

 private:
  std::uint64_t bits_[2] = {0, 0};
  bool end_ = false;
  std::vector<char32_t> others_;  // sorted, for characters above ASCII
};

// Why a parse failed: an unexpected token, an unclosed delimiter (never raised by this grammar, kept
// for the record's consumers), or a rule's own message. A plain record rather than a variant: g++ 12
// reports false "maybe uninitialized" warnings for a variant holding a string inside std::expected.
struct ParseErrorReason {
  enum class Kind : std::uint8_t { Unexpected, Unclosed, Custom };
  Kind kind = Kind::Unexpected;
  std::string message;     // Custom
  Span delimiter_span;     // Unclosed
  char32_t delimiter = 0;  // Unclosed

  static ParseErrorReason unexpected() { return {}; }
  static ParseErrorReason custom(std::string message) { return {Kind::Custom, std::move(message), {}, 0}; }
  static ParseErrorReason unclosed(Span span, char32_t delimiter) {
    return {Kind::Unclosed, {}, span, delimiter};
  }
  friend bool operator==(const ParseErrorReason&, const ParseErrorReason&) = default;
};

// One parse failure. `position` ranks competing failures: the character at which the failure was found,
// or, for a keyword that did not match and a custom error, the position just after the text read.
struct ParseError {
  Span span;
  ParseErrorReason reason;
  ExpectedSet expected;
  Token found;
  std::size_t position = 0;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The texts of an error's expected tokens: "'c'" or "end of input", in the order of ExpectedSet::tokens.
std::vector<std::string> expected_token_list(const ParseError& error);
std::string format_parse_error(const ParseError& error);

}  // namespace kestrix
