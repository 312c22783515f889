#pragma once

// The wave scheduler: a run's top-level flows, each started once every variable it reads exists.
// The ready flows of one wave run in parallel on the worker pool; their taps make further flows
// ready for the next wave.

#include <expected>
#include <string>
#include <vector>

#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/flow_facts.hpp"
#include "scopes.hpp"
#include "steps.hpp"

namespace kestrix {

// Runs every flow and returns the emitted outputs, or the first error (then no outputs at all).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store);
// The same with the flows' dependencies worked out beforehand (program_dependencies of `flows`).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  const ProgramDependencies& dependencies,
                                                  VariableStore store);

}  // namespace kestrix
