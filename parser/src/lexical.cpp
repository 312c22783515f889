/*
 * Matches the smallest pieces of the language straight on the characters of an Input: line ends,
 * comments, padding, identifiers and keywords. The functions ending in _into work on the caller's
 * Sequence, moving its position past what they matched and noting the failure met where they
 * stopped. Their counterparts that return a Result open a Sequence of their own and delegate to
 * them. Reserved words are checked apart from reading, so the identifier rules accept "if" and
 * check_reserved_word refuses it.
 */
#include "lexical.hpp"

#include <array>

#include "kestrix/support/unicode.hpp"

namespace kestrix::parser {
namespace {

// Length of the line end at pos, 0 when none stands there.
std::size_t line_end_length(const Input& in, std::size_t pos) {
  if (in.at_end(pos)) return 0;
  switch (in[pos]) {
    case U'\r':
      // A carriage return and line feed count as one line end of length 2, so a comment does not
      // leave the '\n' behind; a lone '\r', also as the last character, has length 1.
      return !in.at_end(pos + 1) && in[pos + 1] == U'\n' ? 2 : 1;
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return 1;
    default:
      return 0;
  }
}

Failure line_end_failure(const Input& in, std::size_t pos) {
  Failure error = unexpected_at(in, pos);
  error.expect(U'\r');
  error.expect(U'\n');
  return error;
}

}  // namespace

Result<Unit> whitespace_run(Input& in, std::size_t pos) {
  std::size_t p = pos;
  while (!in.at_end(p) && unicode::is_white_space(in[p])) ++p;
  // An empty run is a failure, so a repetition of this rule moves forward on each success.
  if (p == pos) return failure<Unit>(unexpected_at(in, pos));
  return success(Unit{}, p, unexpected_at(in, p));
}

Result<Unit> line_end(Input& in, std::size_t pos) {
  const std::size_t length = line_end_length(in, pos);
  if (length == 0) return failure<Unit>(line_end_failure(in, pos));
  return success(Unit{}, pos + length);
}

Result<Unit> line_comment(Input& in, std::size_t pos) {
  std::size_t p = 0;
  if (!in.at_end(pos) && in[pos] == U'#') {
    p = pos + 1;
  } else if (!in.at_end(pos) && in[pos] == U'/') {
    // The failure sits on the character after the slash: "/x" fails at the x, expecting '/', and
    // not at the slash itself.
    if (in.at_end(pos + 1) || in[pos + 1] != U'/') return failure<Unit>(expected_at(in, pos + 1, U'/'));
    p = pos + 2;
  } else {
    Failure error = expected_at(in, pos, U'#');
    error.expect(U'/');
    return failure<Unit>(error);
  }
  // The search starts right behind the marker, so "#\n" is a complete comment of two characters.
  while (!in.at_end(p)) {
    const std::size_t length = line_end_length(in, p);
    if (length != 0) return success(Unit{}, p + length);
    ++p;
  }
  return failure<Unit>(line_end_failure(in, p));
}

Result<Unit> padding_item(Input& in, std::size_t pos) {
  return choice<Unit>(in, pos, whitespace_run, line_comment);
}

// The repetition of padding_item written out: spacing runs between almost every pair of tokens, and the
// outcome equals repeat(padding_item) (a test holds the two side by side).
void spacing_into(Input& in, Sequence& seq) {
  std::size_t pos = seq.pos();
  while (true) {
    if (in.at_end(pos)) break;
    const char32_t c = in[pos];
    if (unicode::is_white_space(c)) {
      ++pos;
      while (!in.at_end(pos) && unicode::is_white_space(in[pos])) ++pos;
      continue;
    }
    if (c != U'#' && c != U'/') break;
    Result<Unit> comment = line_comment(in, pos);
    if (!comment) {
      // A comment that fails does not fail the padding: the position stays in front of its '#' or
      // '/', and the comment's own failure is merged into the candidate noted here.
      seq.advance(pos);
      seq.note(merge_failures(unexpected_at(in, pos), comment.error()));
      return;
    }
    pos = comment->pos;
  }
  // Neither whitespace nor a comment start: the failed padding item expects the comment starts.
  Failure stop = unexpected_at(in, pos);
  stop.expect(U'#');
  stop.expect(U'/');
  seq.advance(pos);
  seq.note(stop);
}

Result<Unit> spacing(Input& in, std::size_t pos) {
  Sequence seq(pos);
  spacing_into(in, seq);
  return seq.succeed(Unit{});
}

Result<Span> identifier_span(Input& in, std::size_t pos) {
  Sequence seq(pos);
  const std::optional<Span> span = identifier_span_into(in, seq);
  if (!span) return seq.fail<Span>();
  return seq.succeed(*span);
}

std::optional<std::string> identifier_into(Input& in, Sequence& seq) {
  const std::optional<Span> span = identifier_span_into(in, seq);
  if (!span) return std::nullopt;
  return in.text(span->start, span->end);
}

Result<std::string> identifier(Input& in, std::size_t pos) {
  Sequence seq(pos);
  std::optional<std::string> name = identifier_into(in, seq);
  if (!name) return seq.fail<std::string>();
  return seq.succeed(std::move(*name));
}

// Reads the whole word before comparing it, so a keyword does not match the front of a longer
// name: for "if" at "iffy" the word is 4 characters against 2 and is refused. The sequence moves
// only on a match.
bool keyword_into(Input& in, Sequence& seq, std::string_view word) {
  const std::size_t pos = seq.pos();
  std::size_t end = pos;
  while (!in.at_end(end) && (end == pos ? is_identifier_start(in[end]) : is_ascii_word_char(in[end]))) ++end;
  if (end == pos) {
    seq.note(unexpected_at(in, pos));
    return false;
  }
  // Equal length is settled first, so the loop reads no further than the word just scanned.
  bool same = end - pos == word.size();
  for (std::size_t i = 0; same && i < word.size(); ++i) {
    same = in[pos + i] == static_cast<unsigned char>(word[i]);
  }
  if (!same) {
    seq.note(word_mismatch(Span{pos, end}));
    return false;
  }
  seq.advance(end);
  seq.note(unexpected_at(in, end));
  return true;
}

Result<Unit> keyword(Input& in, std::size_t pos, std::string_view word) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, word)) return seq.fail<Unit>();
  return seq.succeed(Unit{});
}

Result<Unit> padded_keyword(Input& in, std::size_t pos, std::string_view word) {
  Sequence seq(pos);
  spacing_into(in, seq);
  if (!keyword_into(in, seq, word)) return seq.fail<Unit>();
  spacing_into(in, seq);
  return seq.succeed(Unit{});
}

Result<Unit> padded_token(Input& in, std::size_t pos, std::u32string_view text) {
  Sequence seq(pos);
  spacing_into(in, seq);
  if (!seq.take(text_token(in, seq.pos(), text))) return seq.fail<Unit>();
  spacing_into(in, seq);
  return seq.succeed(Unit{});
}

bool is_reserved_word(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kReserved = {
      "if", "as", "else", "each", "from", "true", "route", "false", "accept", "import", "pipeline"};
  for (std::string_view word : kReserved) {
    if (name == word) return true;
  }
  return false;
}

// Takes a name already read and consumes nothing itself; the span supplies both the place of the
// error and the position to go on from.
Result<std::string> check_reserved_word(Input& in, std::string name, Span span) {
  if (is_reserved_word(name))
    return failure<std::string>(in.custom_failure(span, "'" + name + "' is a reserved keyword"));
  return success(std::move(name), span.end);
}

}  // namespace kestrix::parser
