#include "kestrix/pipeline/verifier/action_names.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

namespace kestrix {
namespace {

// The walk keeps its own stack of flow lists so that arbitrarily deep nesting cannot exhaust the
// thread's stack.
struct Frame {
  const std::vector<Flow>* flows;
  std::size_t flow_index = 0;
  std::size_t step_index = 0;
};

// The names met so far, looked up by hash: a pipeline may call many distinct actions.
class DistinctNames {
 public:
  explicit DistinctNames(std::vector<std::string>& names)
      : names_(names), seen_(names.begin(), names.end()) {}

  void add(const std::string& name) {
    if (name != "emit" && seen_.insert(name).second) names_.push_back(name);
  }

 private:
  std::vector<std::string>& names_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

void collect_action_names(const std::vector<Flow>& flows, std::vector<std::string>& names) {
  DistinctNames distinct(names);
  std::vector<Frame> stack{{&flows}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.flow_index == frame.flows->size()) {
      stack.pop_back();
      continue;
    }
    const Flow& flow = (*frame.flows)[frame.flow_index];
    if (frame.step_index == flow.steps.size()) {
      ++frame.flow_index;
      frame.step_index = 0;
      continue;
    }
    const Step& step = flow.steps[frame.step_index++];
    if (const auto* call = std::get_if<Step::Call>(&step.data)) distinct.add(call->name);
    // The blocks go on the stack in reverse, so that they are walked in source order; `frame` may
    // dangle once the stack grows, so it is not used below.
    const std::size_t first_block = stack.size();
    for_each_nested_block(step, [&stack](const NestedBlock<const std::vector<Flow>>& block) {
      if (!block.flows.empty()) stack.push_back(Frame{&block.flows});
    });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_block), stack.end());
  }
}

std::vector<std::string> action_names(const std::vector<Flow>& flows) {
  std::vector<std::string> names;
  collect_action_names(flows, names);
  return names;
}

}  // namespace kestrix
