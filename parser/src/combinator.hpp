#pragma once

// The parser-combinator core. A rule is any callable `Result<T>(Input&, std::size_t pos)`: it either
// succeeds with its value, the position after what it read and the furthest failure it stepped over (its
// candidate), or fails with one Failure, having consumed nothing. Failures combine by position: the one
// further into the text wins, and failures at one position merge their expected sets.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::parser {

// A failure as rules hand it around. It is small and trivially copyable, so the many failures that a
// parse steps over cost a few stores each. Its span and found token follow from its kind and the Input:
// a failed test at a character covers that character (or the empty span at the end) and finds it; a
// keyword test that read another identifier covers [start, position) and finds nothing; a custom error
// keeps its span and message in the Input. Expected tokens are ASCII characters (all the grammar ever
// names) and the end of the input.
struct Failure {
  enum class Kind : std::uint8_t { AtToken, Word, Custom };

  std::size_t position = 0;  // ranks competing failures
  std::size_t start = 0;     // Word: the identifier's first character
  std::uint64_t expected_bits[2] = {0, 0};
  std::uint32_t custom = 0;  // Custom: index of its span and message in the Input
  Kind kind = Kind::AtToken;
  bool expects_end = false;

  void expect(char32_t c) {
    assert(c < 128 && "expected tokens are ASCII");
    expected_bits[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  void expect_end() { expects_end = true; }
  bool expects_nothing() const { return expected_bits[0] == 0 && expected_bits[1] == 0 && !expects_end; }
};

// Of two failures the one further into the text wins; at one position the later one gives span, reason
// and found token, and the expected sets are united.
inline Failure merge_failures(const Failure& earlier, Failure later) {
  if (earlier.position > later.position) return earlier;
  if (earlier.position == later.position) {
    later.expected_bits[0] |= earlier.expected_bits[0];
    later.expected_bits[1] |= earlier.expected_bits[1];
    later.expects_end = later.expects_end || earlier.expects_end;
  }
  return later;
}

// A failure that may be absent: the candidate a success carries, and the failures a sequence or choice
// has collected so far. A plain record with a flag rather than std::optional: results are built and
// taken apart at almost every character, and a flat trivially copyable record keeps that to a few
// register moves (g++ 12 also cannot follow an optional here and reports it "maybe uninitialized" in
// sanitizer builds). Reads like an optional: test it, then `*` or `->`.
class Candidate {
 public:
  Candidate() = default;
  Candidate(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  Candidate(const Failure& failure) : failure_(failure), present_(true) {}  // NOLINT
  Candidate(const std::optional<Failure>& failure)                          // NOLINT
      : failure_(failure.value_or(Failure{})), present_(failure.has_value()) {}

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  const Failure& operator*() const { return failure_; }
  Failure& operator*() { return failure_; }
  const Failure* operator->() const { return &failure_; }
  Failure* operator->() { return &failure_; }

  // Ranks `later` after what is held: see merge_failures.
  void merge(const Failure& later) {
    if (!present_ || later.position > failure_.position) {
      failure_ = later;
      present_ = true;
    } else if (later.position == failure_.position) {
      failure_ = merge_failures(failure_, later);
    }
  }
  void merge(const Candidate& later) {
    if (later.present_) merge(later.failure_);
  }

 private:
  Failure failure_;
  bool present_ = false;
};

inline void merge_failure(Candidate& into, const Failure& later) {
  into.merge(later);
}

// The source text, decoded once into characters so that positions count characters (each byte that
// starts no valid sequence becomes a U+FFFD of its own), plus the errors that rules record while
// still succeeding.
class Input {
 public:
  explicit Input(std::string_view utf8_text);
  explicit Input(std::u32string text) : chars_(std::move(text)) {}

  std::size_t size() const { return chars_.size(); }
  bool at_end(std::size_t pos) const { return pos >= chars_.size(); }
  // The character at pos; only valid when !at_end(pos).
  char32_t operator[](std::size_t pos) const { return chars_[pos]; }
  Token token_at(std::size_t pos) const { return at_end(pos) ? Token{} : Token{chars_[pos]}; }
  std::u32string_view chars() const { return chars_; }
  // The UTF-8 text of the characters [start, end).
  std::string text(std::size_t start, std::size_t end) const;

  // A rule's own message over the text it read, ranked after that text.
  Failure custom_failure(Span span, std::string message);
  Span span_of(const Failure& failure) const;
  Token found_by(const Failure& failure) const;
  // The owned error record of a failure, for callers outside the grammar.
  ParseError to_parse_error(const Failure& failure) const;

  // Errors recorded by rules that went on; a choice, optional part or repetition that gives up an
  // attempt also drops what the attempt recorded.
  void record(const Failure& failure) { recorded_.push_back(failure); }
  const std::vector<Failure>& recorded() const { return recorded_; }
  std::size_t recorded_mark() const { return recorded_.size(); }
  void rollback_recorded(std::size_t mark) {
    if (mark < recorded_.size()) recorded_.resize(mark);
  }

  // How many entries into the recursive rules (flows and types) are running: the nesting depth of the
  // next level entered (nesting.hpp).
  std::size_t nesting_depth() const { return nesting_depth_; }
  void enter_level() { ++nesting_depth_; }
  void leave_level() { --nesting_depth_; }

 private:
  std::u32string chars_;
  std::vector<Failure> recorded_;
  struct CustomMessage {
    Span span;
    std::string message;
  };
  std::vector<CustomMessage> customs_;
  std::size_t nesting_depth_ = 0;
};

// An unexpected token at pos: that character (or the end of the input), no expected token.
inline Failure unexpected_at(const Input& in, std::size_t pos) {
  Failure failure;
  failure.position = in.at_end(pos) ? in.size() : pos;
  return failure;
}

// The same, expecting one character.
inline Failure expected_at(const Input& in, std::size_t pos, char32_t expected) {
  Failure failure = unexpected_at(in, pos);
  failure.expect(expected);
  return failure;
}

// A keyword test that read another identifier: its span, nothing expected or found, ranked after it.
inline Failure word_mismatch(Span identifier) {
  Failure failure;
  failure.kind = Failure::Kind::Word;
  failure.start = identifier.start;
  failure.position = identifier.end;
  return failure;
}

struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <class T>
struct Parsed {
  using value_type = T;
  T value;
  std::size_t pos = 0;
  Candidate alt;  // the furthest failure stepped over while succeeding
};

template <class T>
using Result = std::expected<Parsed<T>, Failure>;

// Built in place in the returned result: no temporary Parsed to copy the candidate through.
template <class V, class T = std::remove_cvref_t<V>>
Result<T> success(V&& value, std::size_t pos, const Candidate& alt = {}) {
  return Result<T>(std::in_place, std::forward<V>(value), pos, alt);
}

template <class T>
Result<T> failure(const Failure& error) {
  return std::unexpected(error);
}

// Parts read one after another. Each part's candidate is kept; a failing part's error is ranked after
// the candidates of the parts before it.
class Sequence {
 public:
  explicit Sequence(std::size_t pos) : pos_(pos) {}

  std::size_t pos() const { return pos_; }

  // Takes one part's outcome: on success moves past it and returns its value; on failure keeps the
  // failure and returns nothing (the caller then returns fail()).
  template <class T>
  std::optional<T> take(Result<T>&& result) {
    if (!result) {
      note(result.error());
      return std::nullopt;
    }
    pos_ = result->pos;
    alt_.merge(result->alt);
    return std::optional<T>(std::move(result->value));
  }

  // Like take, but a success's value stays in the result for the caller to move out once: true when
  // the part succeeded.
  template <class T>
  bool pass(const Result<T>& result) {
    if (!result) {
      note(result.error());
      return false;
    }
    pos_ = result->pos;
    alt_.merge(result->alt);
    return true;
  }

  // Goes on after a nested sequence whose parts all succeeded: its position and its candidates.
  void follow(const Sequence& parts) {
    pos_ = parts.pos_;
    alt_.merge(parts.alt_);
  }

  // Adds a candidate failure that a part stepped over.
  void note(const Failure& candidate) { alt_.merge(candidate); }
  void note(const Candidate& candidate) { alt_.merge(candidate); }

  // Moves past a part that succeeded up to `pos` (for parts that note their candidate themselves).
  void advance(std::size_t pos) { pos_ = pos; }

  // The failure of the part that failed, ranked after the candidates before it.
  template <class T>
  Result<T> fail() {
    return std::unexpected(*alt_);
  }

  template <class V, class T = std::remove_cvref_t<V>>
  Result<T> succeed(V&& value) {
    return Result<T>(std::in_place, std::forward<V>(value), pos_, alt_);
  }

 private:
  std::size_t pos_;
  Candidate alt_;
};

// Ordered choice: every alternative starts at pos; the first that succeeds wins and the failures of
// those tried before it are dropped; when all fail, their failures are ranked in the order tried.
// One result is returned throughout, so the winner's value is built in it (the first alternative's)
// or moved into it once.
template <class T, class First, class... Rest>
Result<T> choice(Input& in, std::size_t pos, First&& first, Rest&&... rest) {
  const std::size_t mark = in.recorded_mark();
  Result<T> result = first(in, pos);
  if (!result) {
    Candidate failed;
    auto next = [&](auto& alternative) {
      in.rollback_recorded(mark);
      failed.merge(result.error());
      result = alternative(in, pos);
      return result.has_value();
    };
    if (!(next(rest) || ...)) {
      in.rollback_recorded(mark);
      failed.merge(result.error());
      result = std::unexpected(*failed);
    }
  }
  return result;
}

// An optional part: when it fails, nothing is consumed and its failure becomes the candidate.
template <class Rule>
auto optional(Input& in, std::size_t pos, Rule&& rule) {
  using T = typename decltype(rule(in, pos))::value_type::value_type;
  const std::size_t mark = in.recorded_mark();
  auto result = rule(in, pos);
  Result<std::optional<T>> out(std::in_place);
  if (result) {
    out->value.emplace(std::move(result->value));
    out->pos = result->pos;
    out->alt = result->alt;
  } else {
    in.rollback_recorded(mark);
    out->pos = pos;
    out->alt = result.error();
  }
  return out;
}

// Repetition: reads the rule as often as it succeeds, handing each value to `sink`; the attempt that
// ends it gives back what it read and stays a candidate. Fails only with fewer than `min` items. An item
// that succeeds without consuming ends the repetition, so it cannot loop forever. When the running
// command is interrupted it fails, and so does every repetition after it: the parse ends soon, and its
// caller reports the interrupt rather than this failure.
template <class Rule, class Sink>
Result<std::size_t> repeat(Input& in, std::size_t pos, std::size_t min, Rule&& rule, Sink&& sink) {
  Sequence seq(pos);
  std::size_t count = 0;
  while (true) {
    if (interrupt_polled()) return failure<std::size_t>(unexpected_at(in, seq.pos()));
    const std::size_t mark = in.recorded_mark();
    auto result = rule(in, seq.pos());
    if (!result) {
      in.rollback_recorded(mark);
      if (count < min) {
        seq.take(std::move(result));
        return seq.fail<std::size_t>();
      }
      seq.note(std::move(result.error()));
      return seq.succeed(count);
    }
    const bool moved = result->pos != seq.pos();
    seq.pass(result);
    sink(std::move(result->value));
    ++count;
    if (!moved) return seq.succeed(count);
  }
}

// A list of items with a separator between them: no separator before the first item; after each item a
// separator and a further item are tried together, and when either fails the list ends after the last
// item. With `trailing`, one more separator may follow the last item. Fails only with fewer than `min`,
// or when the running command is interrupted, as a repetition does.
template <class Item, class Separator, class Sink>
Result<std::size_t> separated(Input& in, std::size_t pos, std::size_t min, bool trailing, Item&& item,
                              Separator&& separator, Sink&& sink) {
  Sequence seq(pos);
  std::size_t count = 0;
  {
    const std::size_t mark = in.recorded_mark();
    auto first = item(in, pos);
    if (!first) {
      in.rollback_recorded(mark);
      if (min > 0) {
        seq.take(std::move(first));
        return seq.fail<std::size_t>();
      }
      seq.note(std::move(first.error()));
      return seq.succeed(count);
    }
    seq.pass(first);
    sink(std::move(first->value));
    ++count;
  }
  while (true) {
    if (interrupt_polled()) return failure<std::size_t>(unexpected_at(in, seq.pos()));
    const std::size_t mark = in.recorded_mark();
    Sequence step(seq.pos());
    if (!step.take(separator(in, step.pos()))) {
      in.rollback_recorded(mark);
      seq.note(step.fail<Unit>().error());
      break;
    }
    auto value = item(in, step.pos());
    if (!step.pass(value)) {
      in.rollback_recorded(mark);
      seq.note(step.fail<Unit>().error());
      break;
    }
    const bool moved = step.pos() != seq.pos();
    seq.follow(step);
    sink(std::move(value->value));
    ++count;
    if (!moved) break;
  }
  if (count < min) return seq.fail<std::size_t>();
  if (trailing) {
    const std::size_t mark = in.recorded_mark();
    auto sep = separator(in, seq.pos());
    if (sep) {
      seq.take(std::move(sep));
    } else {
      in.rollback_recorded(mark);
      seq.note(std::move(sep.error()));
    }
  }
  return seq.succeed(count);
}

// Primitive tests.

// One given character; fails at a different character or the end, expecting that character.
inline Result<Unit> character(const Input& in, std::size_t pos, char32_t c) {
  if (!in.at_end(pos) && in[pos] == c) return success(Unit{}, pos + 1);
  return failure<Unit>(expected_at(in, pos, c));
}
// A fixed text, compared character by character; fails at the first character that differs.
Result<Unit> text_token(const Input& in, std::size_t pos, std::u32string_view text);
// One character that passes `accept`; fails there with no expected token.
template <class Predicate>
Result<char32_t> filter(const Input& in, std::size_t pos, Predicate&& accept) {
  if (!in.at_end(pos) && accept(in[pos])) return success(in[pos], pos + 1);
  return failure<char32_t>(unexpected_at(in, pos));
}
// The end of the input; fails at any character, expecting the end.
Result<Unit> end_of_input(const Input& in, std::size_t pos);

// Runs `rule` at the start of `text` and then requires the end of the input, ranking failures as a
// whole parse does. Meant for testing single rules.
template <class T, class Rule>
std::expected<T, ParseError> parse_entire(Input& in, Rule&& rule) {
  Sequence seq(0);
  auto value = seq.take(rule(in, std::size_t{0}));
  if (!value) return std::unexpected(in.to_parse_error(seq.fail<T>().error()));
  if (!seq.take(end_of_input(in, seq.pos())))
    return std::unexpected(in.to_parse_error(seq.fail<T>().error()));
  return std::move(*value);
}

}  // namespace kestrix::parser
