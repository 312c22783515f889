#include "kestrix/pipeline/verifier/flow_facts.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

using Block = NestedBlock<const std::vector<Flow>>;

// Names in the order they are first met, each once. Views of the flow's own names.
class NamesInOrder {
 public:
  // Where the names added from now on begin.
  std::size_t mark() const noexcept { return order_.size(); }
  void add(std::string_view name) {
    if (index_.try_emplace(name, order_.size()).second) order_.push_back(name);
  }
  // Takes `name` out again when it was first added at or after `mark` (a loop variable read only
  // inside its own body); a name met before stays.
  void remove_since(std::string_view name, std::size_t mark) {
    const auto found = index_.find(name);
    if (found == index_.end() || found->second < mark) return;
    order_[found->second].reset();
    index_.erase(found);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    names.reserve(index_.size());
    for (const auto& name : order_) {
      if (name) names.emplace_back(*name);
    }
    return names;
  }

 private:
  std::vector<std::optional<std::string_view>> order_;  // none: taken out again
  std::unordered_map<std::string_view, std::size_t> index_;
};

void add_var(const SyntaxValue& value, NamesInOrder& names) {
  if (const auto* var = std::get_if<SyntaxValue::Var>(&value.data)) names.add(var->ref.name);
}

// $payload in a condition is the stream payload, not a variable.
void add_operand(const SyntaxValue& value, NamesInOrder& names) {
  const auto* var = std::get_if<SyntaxValue::Var>(&value.data);
  if (var != nullptr && var->ref.name != "payload") names.add(var->ref.name);
}

void collect_reads(const Flow& flow, NamesInOrder& names);

// Blocks nest far deeper than a thread's stack goes: every nested level is entered under the stack guard.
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
    }
    for_each_nested_block(step, [&names](const Block& block) {
      if (block.condition != nullptr) {
        add_operand(block.condition->left, names);
        add_operand(block.condition->right, names);
      }
      const std::size_t mark = names.mark();
      collect_block_reads(block.flows, names);
      if (block.loop_variable != nullptr) names.remove_since(*block.loop_variable, mark);
    });
  }
}

void collect_writes(const Flow& flow, std::set<std::string>& names);

void collect_block_writes(const std::vector<Flow>& flows, std::set<std::string>& names) {
  for (const Flow& flow : flows) with_stack_guard([&] { collect_writes(flow, names); });
}

void collect_writes(const Flow& flow, std::set<std::string>& names) {
  for (const Step& step : flow.steps) {
    if (const auto* tap = std::get_if<Step::Tap>(&step.data)) names.insert(tap->name);
    for_each_nested_block(step, [&names](const Block& block) { collect_block_writes(block.flows, names); });
  }
}

}  // namespace

std::vector<std::string> flow_reads_in_order(const Flow& flow) {
  NamesInOrder names;
  collect_reads(flow, names);
  return names.names();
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

ProgramDependencies program_dependencies(const std::vector<Flow>& flows) {
  ProgramDependencies dependencies;
  dependencies.reserve(flows.size());
  for (const Flow& flow : flows)
    dependencies.push_back({flow_reads_in_order(flow), !flow_writes(flow).empty()});
  return dependencies;
}

}  // namespace kestrix
