#pragma once

// The names of the actions a pipeline calls, as compiling and preparing it resolve them.

#include <string>
#include <vector>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// Appends the distinct action names called in `flows`, in order of first appearance in a depth-first,
// source-order walk; `emit` is left out and names already in `names` are not added again.
void collect_action_names(const std::vector<Flow>& flows, std::vector<std::string>& names);

// collect_action_names into a new list.
std::vector<std::string> action_names(const std::vector<Flow>& flows);

}  // namespace kestrix
