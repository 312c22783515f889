#pragma once

// Flows nest through blocks and route bodies, types through Composite lists, and each level is one
// more entry into the flow or the type rule, run under the stack guard. A level takes a few kilobytes of
// stack while it is read, so the depth is bounded: a level deeper than kMaxNestingDepth is refused with a
// syntax error, and what a parse takes for its stack stays bounded whatever the size of the text.

#include <cstddef>
#include <optional>

#include "combinator.hpp"
#include "kestrix/support/nesting_bound.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "padding.hpp"

namespace kestrix::parser {

// The refusal of a level past the bound, over the level's first character after padding and ranked
// after it, so that it outranks the failures of the levels around it. Nothing when no level can begin
// with that character (`begins` tells): the rule then fails at once, as it would at any depth. Kept out
// of line, so that the frame every level keeps on the stack stays small.
[[gnu::noinline]] inline std::optional<Failure> too_deep(Input& in, std::size_t pos,
                                                         bool (*begins)(char32_t)) {
  Sequence padding(pos);
  skip_padding(in, padding);
  const std::size_t start = padding.pos();
  if (in.at_end(start) || !begins(in[start])) return std::nullopt;
  return in.custom_failure(Span{start, start + 1}, nesting_too_deep_message());
}

// Runs body(in, pos) as one level of nesting, on a fresh stack segment when the stack runs short.
template <class T, class Body>
Result<T> nested_level(Input& in, std::size_t pos, bool (*begins)(char32_t), Body&& body) {
  if (in.nesting_depth() > kMaxNestingDepth) {
    if (std::optional<Failure> refused = too_deep(in, pos, begins)) return failure<T>(*refused);
  }
  struct Level {
    Input& in;
    explicit Level(Input& input) : in(input) { in.enter_level(); }
    ~Level() { in.leave_level(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  } level(in);
  return with_stack_guard([&in, pos, &body] { return body(in, pos); });
}

}  // namespace kestrix::parser
