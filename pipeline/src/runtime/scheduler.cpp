#include "kestrix/pipeline/runtime/scheduler.hpp"

#include <oneapi/tbb/task_group.h>

#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/parser/stack_guard.hpp"
#include "kestrix/pipeline/runtime/first_error.hpp"

namespace kestrix {

namespace {

const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

void add_var(const SyntaxValue& value, std::set<std::string>& names) {
  if (const auto* var = std::get_if<SyntaxValue::Var>(&value.data)) names.insert(var->ref.name);
}

void add_operand(const SyntaxValue& value, std::set<std::string>& names) {
  const auto* var = std::get_if<SyntaxValue::Var>(&value.data);
  if (var != nullptr && var->ref.name != "payload") names.insert(var->ref.name);
}

void collect_reads(const Flow& flow, std::set<std::string>& names);

void collect_block_reads(const std::vector<Flow>& flows, std::set<std::string>& names) {
  for (const Flow& flow : flows) with_stack_guard([&] { collect_reads(flow, names); });
}

void collect_reads(const Flow& flow, std::set<std::string>& names) {
  for (const Step& step : flow.steps) {
    if (const auto* call = std::get_if<Step::Call>(&step.data)) {
      for (const auto& value : call->positional) add_var(value, names);
      for (const auto& named : call->named) add_var(named.second, names);
    } else if (const auto* source = std::get_if<Step::VarSource>(&step.data)) {
      names.insert(source->var_ref.name);
    } else if (const auto* each = std::get_if<Step::Each>(&step.data)) {
      std::set<std::string> body;
      collect_block_reads(each->body, body);
      body.erase(each->variable);
      names.merge(body);
    } else if (const auto* branch = std::get_if<Step::If>(&step.data)) {
      add_operand(branch->condition.left, names);
      add_operand(branch->condition.right, names);
      collect_block_reads(branch->then_branch, names);
      if (branch->else_branch) collect_block_reads(*branch->else_branch, names);
    } else if (const auto* route = std::get_if<Step::Route>(&step.data)) {
      for (const RouteArm& arm : route->arms) {
        add_operand(arm.condition.left, names);
        add_operand(arm.condition.right, names);
        collect_block_reads(arm.body, names);
      }
      if (route->else_arm) collect_block_reads(*route->else_arm, names);
    }
  }
}

void collect_writes(const Flow& flow, std::set<std::string>& names);

void collect_block_writes(const std::vector<Flow>& flows, std::set<std::string>& names) {
  for (const Flow& flow : flows) with_stack_guard([&] { collect_writes(flow, names); });
}

void collect_writes(const Flow& flow, std::set<std::string>& names) {
  for (const Step& step : flow.steps) {
    if (const auto* tap = std::get_if<Step::Tap>(&step.data)) {
      names.insert(tap->name);
    } else if (const auto* each = std::get_if<Step::Each>(&step.data)) {
      collect_block_writes(each->body, names);
    } else if (const auto* branch = std::get_if<Step::If>(&step.data)) {
      collect_block_writes(branch->then_branch, names);
      if (branch->else_branch) collect_block_writes(*branch->else_branch, names);
    } else if (const auto* route = std::get_if<Step::Route>(&step.data)) {
      for (const RouteArm& arm : route->arms) collect_block_writes(arm.body, names);
      if (route->else_arm) collect_block_writes(*route->else_arm, names);
    }
  }
}

// Runs the wave's flows in parallel; returns when every started flow has finished.
std::optional<PipelineError> run_wave(const std::vector<FlowPlan>& wave, const ActionLookup& actions,
                                      Scope root, EmitSink& sink) {
  FirstError first_error;
  auto run_one = [&](const FlowPlan& plan) {
    // Flows not started when another one failed are skipped; started ones run to their end.
    if (first_error.failed()) return;
    if (auto result = run_flow_plan(plan, actions, root, sink); !result)
      first_error.record(std::move(result.error()));
  };
  if (wave.size() == 1) {
    run_fenced_on_pool([&](PoolFence& fence) { fenced(fence, run_one)(wave.front()); });
  } else {
    run_fenced_on_pool([&](PoolFence& fence) {
      auto task = fenced(fence, run_one);
      tbb::task_group group;
      for (const FlowPlan& plan : wave) group.run([&task, &plan] { task(plan); });
      group.wait();
    });
  }
  return first_error.take();
}

}  // namespace

std::set<std::string> flow_reads(const Flow& flow) {
  std::set<std::string> names;
  collect_reads(flow, names);
  return names;
}

std::set<std::string> flow_writes(const Flow& flow) {
  std::set<std::string> names;
  collect_writes(flow, names);
  return names;
}

std::vector<FlowPlan> build_flow_plans(const std::vector<Flow>& flows) {
  std::vector<FlowPlan> plans;
  plans.reserve(flows.size());
  for (const Flow& flow : flows) plans.push_back(FlowPlan{&flow, flow_reads(flow)});
  return plans;
}

PartitionedPlans partition_ready_plans(std::vector<FlowPlan> pending, const VariableStore& store) {
  PartitionedPlans parts;
  for (FlowPlan& plan : pending) {
    bool ready = true;
    for (const std::string& name : plan.reads) {
      if (!store.contains(name)) {
        ready = false;
        break;
      }
    }
    (ready ? parts.ready : parts.pending).push_back(std::move(plan));
  }
  return parts;
}

StepResult run_flow_plan(const FlowPlan& plan, const ActionLookup& actions, Scope root, EmitSink& sink) {
  std::optional<Payload> final_payload;
  return run_steps(actions, plan.flow->steps, std::nullopt, root, final_payload, &sink);
}

std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store) {
  LockedStore locked;
  locked.variables = std::move(store);
  EmitSink sink;
  std::vector<FlowPlan> pending = build_flow_plans(flows);
  while (!pending.empty()) {
    PartitionedPlans parts;
    {
      std::shared_lock guard(locked.lock);
      parts = partition_ready_plans(std::move(pending), locked.variables);
    }
    if (parts.ready.empty()) return std::unexpected(PipelineError::execution(kDeadlock));
    pending = std::move(parts.pending);
    if (auto error = run_wave(parts.ready, actions, Scope::root(locked), sink))
      return std::unexpected(std::move(*error));
  }
  return std::move(sink).take();
}

}  // namespace kestrix
