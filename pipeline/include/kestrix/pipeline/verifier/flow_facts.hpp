#pragma once

// What a flow's text alone says about it: the variables it reads and taps, and what the scheduler
// needs to know of it before any run. The scheduler and the check report's execution plan both read
// these facts.

#include <set>
#include <string>
#include <vector>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// The variables a flow waits for: variable arguments of calls, variable sources, condition operands
// other than $payload, and the reads of nested blocks (an each body's loop variable left out).
std::set<std::string> flow_reads(const Flow& flow);
// The same names in the order the flow first reads them: steps in order, a call's positional
// arguments before its named ones, a condition's operands before its blocks.
std::vector<std::string> flow_reads_in_order(const Flow& flow);
// The variables a flow taps, nested blocks included.
std::set<std::string> flow_writes(const Flow& flow);

// What the scheduler needs to know of a flow: the variables it waits for (flow_reads_in_order) and
// whether it taps any. It depends on the program alone, so a compiled pipeline works it out once for
// all its runs.
struct FlowDependencies {
  std::vector<std::string> reads;
  bool taps = false;
};
// One entry per flow, in the flows' order.
using ProgramDependencies = std::vector<FlowDependencies>;
ProgramDependencies program_dependencies(const std::vector<Flow>& flows);

}  // namespace kestrix
