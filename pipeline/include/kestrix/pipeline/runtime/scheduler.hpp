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

// What the scheduler needs to know of a flow: the variables it waits for (flow_reads_in_order),
// whether it taps any, and whether it holds an each loop (nested blocks included). It depends on
// the program alone, so a compiled pipeline works it out once for all its runs.
struct FlowDependencies {
  std::vector<std::string> reads;
  bool taps = false;
  bool loops = false;
};
// One entry per flow, in the flows' order.
using ProgramDependencies = std::vector<FlowDependencies>;
ProgramDependencies program_dependencies(const std::vector<Flow>& flows);

// Runs every flow and returns the emitted outputs, or the first error (then no outputs at all).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store);
// The same with the flows' dependencies worked out beforehand (program_dependencies of `flows`).
std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  const ProgramDependencies& dependencies,
                                                  VariableStore store);

// The variables a flow waits for: variable arguments of calls, variable sources, condition operands
// other than $payload, and the reads of nested blocks (an each body's loop variable left out).
std::set<std::string> flow_reads(const Flow& flow);
// The same names in the order the flow first reads them: steps in order, a call's positional
// arguments before its named ones, a condition's operands before its blocks.
std::vector<std::string> flow_reads_in_order(const Flow& flow);
// The variables a flow taps, nested blocks included.
std::set<std::string> flow_writes(const Flow& flow);

}  // namespace kestrix
