#pragma once

// The last pass of the check: each top-level flow in file order, step by step, with one environment
// of variable types for the whole walk. It finds variables read before any parameter or earlier tap
// declares them, argument parameters piped into a chain, and streams whose payload kind the next
// action does not accept; and it records what the execution plan shows of each flow.

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrix/pipeline/cli/check/check_passes.hpp"

namespace kestrix::cli::check_detail {

// Variable name (without "$") to its static type; an entry without a type exists untyped.
using WalkEnv = std::unordered_map<std::string, StreamType>;

struct WalkInput {
  const std::string& source;
  const std::string& display_name;
  const Program& program;
  const ActionMap& actions;
  const ShapeReport& shapes;
};

std::expected<std::vector<FlowSummary>, CheckFailure> walk_flows(const WalkInput& input, WalkEnv env);

}  // namespace kestrix::cli::check_detail
