#include "kestrix/pipeline/runtime/scheduler.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/pipeline/runtime/first_error.hpp"

namespace kestrix {

namespace {

const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

// Names in the order they are first met, each once.
class NamesInOrder {
 public:
  void add(const std::string& name) {
    if (seen_.insert(name).second) order_.push_back(name);
  }
  void add_all(const NamesInOrder& other) {
    for (const std::string& name : other.order_) add(name);
  }
  void remove(const std::string& name) {
    if (seen_.erase(name) != 0) order_.erase(std::find(order_.begin(), order_.end(), name));
  }
  std::vector<std::string> take() && { return std::move(order_); }

 private:
  std::vector<std::string> order_;
  std::set<std::string> seen_;
};

void add_var(const SyntaxValue& value, NamesInOrder& names) {
  if (const auto* var = std::get_if<SyntaxValue::Var>(&value.data)) names.add(var->ref.name);
}

void add_operand(const SyntaxValue& value, NamesInOrder& names) {
  const auto* var = std::get_if<SyntaxValue::Var>(&value.data);
  if (var != nullptr && var->ref.name != "payload") names.add(var->ref.name);
}

void collect_reads(const Flow& flow, NamesInOrder& names);

void collect_block_reads(const std::vector<Flow>& flows, NamesInOrder& names) {
  for (const Flow& flow : flows) with_stack_guard([&] { collect_reads(flow, names); });
}

void collect_reads(const Flow& flow, NamesInOrder& names) {
  for (const Step& step : flow.steps) {
    if (const auto* call = std::get_if<Step::Call>(&step.data)) {
      for (const auto& value : call->positional) add_var(value, names);
      for (const auto& named : call->named) add_var(named.second, names);
    } else if (const auto* source = std::get_if<Step::VarSource>(&step.data)) {
      names.add(source->var_ref.name);
    } else if (const auto* each = std::get_if<Step::Each>(&step.data)) {
      NamesInOrder body;
      collect_block_reads(each->body, body);
      body.remove(each->variable);
      names.add_all(body);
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
    return first_error.take();
  }
  // The hand-off to the workers, made visible to ThreadSanitizer (see PoolFence): the flows' bodies
  // are built before the work starts, every task object is complete before the fence is released
  // once more, and only then are the tasks spawned.
  std::vector<std::function<void()>> flow_bodies;
  flow_bodies.reserve(wave.size());
  for (const FlowPlan& plan : wave) flow_bodies.emplace_back([&run_one, &plan] { run_one(plan); });
  run_fenced_on_pool([&](PoolFence& fence) {
    tbb::task_group group;
    std::vector<tbb::task_handle> tasks;
    tasks.reserve(flow_bodies.size());
    for (std::function<void()>& body : flow_bodies) tasks.push_back(group.defer(fenced(fence, body)));
    fence.release();
    for (tbb::task_handle& task : tasks) group.run(std::move(task));
    group.wait();
  });
  return first_error.take();
}

}  // namespace

std::vector<std::string> flow_reads_in_order(const Flow& flow) {
  NamesInOrder names;
  collect_reads(flow, names);
  return std::move(names).take();
}

std::set<std::string> flow_reads(const Flow& flow) {
  std::vector<std::string> names = flow_reads_in_order(flow);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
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
  return run_top_level_steps(actions, plan.flow->steps, root, sink);
}

namespace {

// Which pending flows wait for which missing variables. Variables are never removed during a run,
// so after the first full test only the names that taps added can make a flow ready: each wave
// costs the reads it settles, not a scan of every pending flow (a chain of n dependent flows
// stays linear in n).
class Readiness {
 public:
  // Sorts the plans into ready and waiting against the store as it is now.
  std::vector<FlowPlan> start(std::vector<FlowPlan> plans, const VariableStore& store) {
    plans_ = std::move(plans);
    missing_.assign(plans_.size(), 0);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      for (const std::string& name : plans_[i].reads) {
        if (store.contains(name)) continue;
        ++missing_[i];
        waiting_[name].push_back(i);
      }
      if (missing_[i] == 0) ready.push_back(i);
    }
    pending_ = plans_.size() - ready.size();
    return take(ready);
  }

  // The plans that the newly added names made ready, in program order.
  std::vector<FlowPlan> settle(const std::vector<std::string>& added) {
    std::vector<std::size_t> ready;
    for (const std::string& name : added) {
      auto found = waiting_.find(name);
      if (found == waiting_.end()) continue;
      for (std::size_t i : found->second) {
        if (--missing_[i] == 0) ready.push_back(i);
      }
      waiting_.erase(found);
    }
    std::sort(ready.begin(), ready.end());
    pending_ -= ready.size();
    return take(ready);
  }

  std::size_t pending() const noexcept { return pending_; }

 private:
  std::vector<FlowPlan> take(const std::vector<std::size_t>& indices) {
    std::vector<FlowPlan> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(std::move(plans_[i]));
    return out;
  }

  std::vector<FlowPlan> plans_;
  std::vector<std::size_t> missing_;
  // Keyed by views of the names in the waiting plans' own read sets: a plan leaves plans_ only
  // once every name it waits for was added, and an added name's entry is erased at once.
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiting_;
  std::size_t pending_ = 0;
};

}  // namespace

std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store) {
  LockedStore locked;
  locked.variables = std::move(store);
  EmitSink sink;
  Readiness readiness;
  std::vector<FlowPlan> ready;
  {
    std::shared_lock guard(locked.lock);
    ready = readiness.start(build_flow_plans(flows), locked.variables);
  }
  while (!ready.empty()) {
    if (auto error = run_wave(ready, actions, Scope::root(locked), sink))
      return std::unexpected(std::move(*error));
    std::vector<std::string> added;
    {
      std::unique_lock guard(locked.lock);
      added.swap(locked.added);
    }
    ready = readiness.settle(added);
  }
  if (readiness.pending() != 0) return std::unexpected(PipelineError::execution(kDeadlock));
  return std::move(sink).take();
}

}  // namespace kestrix
