#pragma once

// The last pass of the check, the flow walk (kestrix/pipeline/verifier/flow_walk.hpp), over the
// check's loaded actions: a finding becomes its failure (worded in finding_texts.hpp), and each
// flow's outline becomes the texts of the execution plan.

#include <expected>
#include <string>
#include <vector>

#include "check_passes.hpp"
#include "kestrix/pipeline/verifier/flow_walk.hpp"

namespace kestrix::cli::check_detail {

using WalkEnv = kestrix::WalkEnv;

struct WalkInput {
  const std::string& source;
  const std::string& display_name;
  const Program& program;
  const ActionMap& actions;
  const ShapeReport& shapes;
};

// The flow walk over `input`, with `env` holding the parameters' types: the flows' summaries, or the
// failure the check shows.
std::expected<std::vector<FlowSummary>, CheckFailure> walk_flows(const WalkInput& input, WalkEnv env);

}  // namespace kestrix::cli::check_detail
