#include "kestrix/parser/lexical.hpp"

#include <array>

#include "kestrix/parser/unicode.hpp"

namespace kestrix::parser {
namespace {

// Length of the line end at pos, 0 when none stands there.
std::size_t line_end_length(const Input& in, std::size_t pos) {
  if (in.at_end(pos)) return 0;
  switch (in[pos]) {
    case U'\r':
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
    if (in.at_end(pos + 1) || in[pos + 1] != U'/') return failure<Unit>(expected_at(in, pos + 1, U'/'));
    p = pos + 2;
  } else {
    Failure error = expected_at(in, pos, U'#');
    error.expect(U'/');
    return failure<Unit>(error);
  }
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
Result<Unit> spacing(Input& in, std::size_t pos) {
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
    if (!comment) return success(Unit{}, pos, merge_failures(unexpected_at(in, pos), comment.error()));
    pos = comment->pos;
  }
  // Neither whitespace nor a comment start: the failed padding item expects the comment starts.
  Failure stop = unexpected_at(in, pos);
  stop.expect(U'#');
  stop.expect(U'/');
  return success(Unit{}, pos, stop);
}

Result<Span> identifier_span(Input& in, std::size_t pos) {
  if (in.at_end(pos) || !is_identifier_start(in[pos])) return failure<Span>(unexpected_at(in, pos));
  std::size_t p = pos + 1;
  while (!in.at_end(p) && is_identifier_char(in[p])) ++p;
  return success(Span{pos, p}, p, unexpected_at(in, p));
}

Result<std::string> identifier(Input& in, std::size_t pos) {
  Result<Span> span = identifier_span(in, pos);
  if (!span) return failure<std::string>(std::move(span.error()));
  return success(in.text(span->value.start, span->value.end), span->pos, std::move(span->alt));
}

Result<Unit> keyword(Input& in, std::size_t pos, std::string_view word) {
  Result<Span> span = identifier_span(in, pos);
  if (!span) return failure<Unit>(std::move(span.error()));
  const Span s = span->value;
  bool same = s.end - s.start == word.size();
  for (std::size_t i = 0; same && i < word.size(); ++i) {
    same = in[s.start + i] == static_cast<unsigned char>(word[i]);
  }
  if (!same) return failure<Unit>(word_mismatch(s));
  return success(Unit{}, span->pos, std::move(span->alt));
}

Result<Unit> padded_keyword(Input& in, std::size_t pos, std::string_view word) {
  Sequence seq(pos);
  if (!seq.take(spacing(in, seq.pos()))) return seq.fail<Unit>();
  if (!seq.take(keyword(in, seq.pos(), word))) return seq.fail<Unit>();
  if (!seq.take(spacing(in, seq.pos()))) return seq.fail<Unit>();
  return seq.succeed(Unit{});
}

Result<Unit> padded_token(Input& in, std::size_t pos, std::u32string_view text) {
  Sequence seq(pos);
  if (!seq.take(spacing(in, seq.pos()))) return seq.fail<Unit>();
  if (!seq.take(text_token(in, seq.pos(), text))) return seq.fail<Unit>();
  if (!seq.take(spacing(in, seq.pos()))) return seq.fail<Unit>();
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

Result<std::string> check_reserved_word(Input& in, std::string name, Span span) {
  if (is_reserved_word(name))
    return failure<std::string>(in.custom_failure(span, "'" + name + "' is a reserved keyword"));
  return success(std::move(name), span.end);
}

}  // namespace kestrix::parser
