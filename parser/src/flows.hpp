#pragma once

// The flow grammar: flows of steps joined by ">>", the two step choices, taps, variable sources, blocks
// of sub-flows, `each`, `if`/`else` and `route`. Every rule reads at a position of the Input and succeeds
// with its value and candidate failure, or fails with one Failure (combinator.hpp). Flows nest through
// blocks and route bodies, and every entry into the flow rule passes the stack guard.

#include <optional>
#include <vector>

#include "combinator.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix::parser {

// One flow: padding, a first step, then any number of (padding ">>" padding later-step padding), then
// padding. The entry used everywhere; it runs flow_body under the stack guard.
Result<Flow> flow_parser(Input& in, std::size_t pos);
Result<Flow> flow_body(Input& in, std::size_t pos);

// each, if, route, a variable source, an action call.
Result<Step> first_step(Input& in, std::size_t pos);
// each, if, route, a tap, an action call.
Result<Step> later_step(Input& in, std::size_t pos);
// "$" directly followed by an identifier.
Result<Step> tap_step(Input& in, std::size_t pos);

// padding "{" padding, flows, padding "}" padding.
Result<std::vector<Flow>> block_parser(Input& in, std::size_t pos);

// "each" padding "(" "$" name ")" padding block.
Result<Step> each_step(Input& in, std::size_t pos);
// "if" padding "(" condition ")" padding block, optionally padded "else" and a block.
Result<Step> if_step(Input& in, std::size_t pos);

// What route_arms reads: the arms and the optional else body.
struct RouteArmsParts {
  std::vector<RouteArm> arms;
  std::optional<std::vector<Flow>> else_arm;
};
// "route" padding "{" padding, arms (condition "=>" body), an optional else arm ("else" "=>" body).
Result<RouteArmsParts> route_arms(Input& in, std::size_t pos);
// route_arms, then padding "}" padding.
Result<Step> route_step(Input& in, std::size_t pos);

}  // namespace kestrix::parser
