#include "kestrix/pipeline/verifier/action_names.hpp"

#include <algorithm>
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

void add_name(const std::string& name, std::vector<std::string>& names) {
  if (name == "emit") return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

}  // namespace

void collect_action_names(const std::vector<Flow>& flows, std::vector<std::string>& names) {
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
    // Blocks are pushed in reverse so that they are walked in source order.
    std::vector<const std::vector<Flow>*> blocks;
    if (const auto* call = std::get_if<Step::Call>(&step.data)) {
      add_name(call->name, names);
    } else if (const auto* branch = std::get_if<Step::If>(&step.data)) {
      blocks.push_back(&branch->then_branch);
      if (branch->else_branch) blocks.push_back(&*branch->else_branch);
    } else if (const auto* route = std::get_if<Step::Route>(&step.data)) {
      for (const RouteArm& arm : route->arms) blocks.push_back(&arm.body);
      if (route->else_arm) blocks.push_back(&*route->else_arm);
    } else if (const auto* loop = std::get_if<Step::Each>(&step.data)) {
      blocks.push_back(&loop->body);
    }
    // `frame` may dangle once the stack grows, so it is not used below.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) stack.push_back(Frame{*it});
  }
}

std::vector<std::string> action_names(const std::vector<Flow>& flows) {
  std::vector<std::string> names;
  collect_action_names(flows, names);
  return names;
}

}  // namespace kestrix
