#pragma once

// The wave scheduler: a run's top-level flows, each started once every variable it reads exists.
// The ready flows of one wave run in parallel on the worker pool; their taps make further flows
// ready for the next wave.

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/scopes.hpp"
#include "kestrix/pipeline/runtime/steps.hpp"
#include "kestrix/pipeline/verifier/flow_facts.hpp"

namespace kestrix {

// One pending top-level flow. The flow is borrowed from the program, which outlives the run.
struct FlowPlan {
  const Flow* flow = nullptr;
  std::set<std::string> reads;
};

struct PartitionedPlans {
  std::vector<FlowPlan> ready;
  std::vector<FlowPlan> pending;
};

std::vector<FlowPlan> build_flow_plans(const std::vector<Flow>& flows);
// Ready: every read name is a key of the store. Both lists keep the plans' order.
PartitionedPlans partition_ready_plans(std::vector<FlowPlan> pending, const VariableStore& store);
StepResult run_flow_plan(const FlowPlan& plan, const ActionLookup& actions, Scope root, EmitSink& sink);

// Runs every flow and returns the emitted outputs, or the first error (then no outputs at all).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store);
// The same with the flows' dependencies worked out beforehand (program_dependencies of `flows`).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  const ProgramDependencies& dependencies,
                                                  VariableStore store);

}  // namespace kestrix
