#pragma once

// The deepest nesting the engine takes in: blocks, route bodies and Composite lists in a pipeline's
// text, and the Composite lists and argument layers of a value an action module answers. Every walk
// of what nests runs under the stack guard or without recursion, so the bound is not what keeps the
// stack safe: it keeps the memory a walk takes (stack segments, a list of pending records) and the
// time it takes proportionate to what a real pipeline or value needs.

#include <cstddef>
#include <string>

namespace kestrix {

// Levels around the deepest one accepted.
inline constexpr std::size_t kMaxNestingDepth = 100'000;

// "nesting deeper than 100000 levels"
inline std::string nesting_too_deep_message() {
  return "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
}

}  // namespace kestrix
