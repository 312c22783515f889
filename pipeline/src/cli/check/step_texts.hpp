#pragma once

// How the check command writes parts of a pipeline in its diagnostics and execution plan.

#include <string>
#include <utility>
#include <vector>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/flow_walk.hpp"
#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix::cli {

// "$name", then ".field" when present, then each bracket group as "[" + its items joined by ", " + "]".
std::string var_access_text(const VarRef& ref);

// "3"; ":" for the whole axis; a range as start:end with either left out and ":step" only when a step
// is given ("1:4", "1:", ":4", ":", "::2"); "dim=2" for a named dimension.
std::string slice_spec_text(const SliceSpec& spec);

// Which axis an each step splits a stream of this type along, as the execution plan names it.
std::string each_axis_label(const StreamType& stream);

// The first named argument called "name", or null.
const SyntaxValue* find_named_arg(const std::vector<std::pair<std::string, SyntaxValue>>& named);

// An emit step as the plan shows it: emit("result") with the output name from the first positional
// argument when that is a string literal, else from the argument "name" when that is one; else the bare
// "emit".
std::string emit_step_text(const Step::Call& call);

// A step as the execution plan lists it: an action's name, an emit as emit_step_text, a tap as "$v",
// "each ($v) (parallel, <axis>) { a >> b }" with the actions its body calls, "if/else" or "route".
std::string plan_step_text(const OutlineStep& step);

// Whether the step sets the output the plan shows for its flow: a tap or an emit.
bool names_output(const Step& step);

}  // namespace kestrix::cli
