#pragma once

// Padding inside a sequence of the flow and declaration rules. Most padding slots are empty, and an
// empty slot only adds its stopping failure (expecting the comment starts) to the sequence's
// candidates; that is done here directly, without building a result to take apart again.

#include "combinator.hpp"
#include "kestrix/support/unicode.hpp"
#include "lexical.hpp"

namespace kestrix::parser {

inline void skip_padding(Input& in, Sequence& seq) {
  const std::size_t pos = seq.pos();
  if (!in.at_end(pos)) {
    const char32_t c = in[pos];
    if (c == U'#' || c == U'/' || unicode::is_white_space(c)) {
      spacing_into(in, seq);
      return;
    }
  }
  Failure stop = unexpected_at(in, pos);
  stop.expect(U'#');
  stop.expect(U'/');
  seq.note(stop);
}

// padding, the characters of `text` one after another, padding.
inline Result<Unit> padded_text(Input& in, std::size_t pos, std::u32string_view text) {
  Sequence seq(pos);
  skip_padding(in, seq);
  if (!seq.take(text_token(in, seq.pos(), text))) return seq.fail<Unit>();
  skip_padding(in, seq);
  return seq.succeed(Unit{});
}

// padding, a whole-word keyword, padding.
inline Result<Unit> padded_word(Input& in, std::size_t pos, std::string_view word) {
  Sequence seq(pos);
  skip_padding(in, seq);
  if (!keyword_into(in, seq, word)) return seq.fail<Unit>();
  skip_padding(in, seq);
  return seq.succeed(Unit{});
}

}  // namespace kestrix::parser
