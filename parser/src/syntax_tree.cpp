// The special members of the two recursive records of the syntax tree. A pipeline may nest blocks or
// Composite lists far deeper than the thread's stack could follow by plain recursion: copies and
// comparisons recurse under the stack guard, and destruction, which must not fail, flattens the nested
// flows into a work list, or takes the tree apart in place where that list finds no memory
// (tree_release.hpp).

#include <new>
#include <utility>
#include <variant>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/support/tree_release.hpp"

namespace kestrix {
namespace {

// The last block of a step that holds flows, dropping the route arms after it that hold none.
std::vector<Flow>* last_block_with_flows(Step& step) noexcept {
  if (auto* each = std::get_if<Step::Each>(&step.data)) return each->body.empty() ? nullptr : &each->body;
  if (auto* branch = std::get_if<Step::If>(&step.data)) {
    if (branch->else_branch && !branch->else_branch->empty()) return &*branch->else_branch;
    return branch->then_branch.empty() ? nullptr : &branch->then_branch;
  }
  if (auto* route = std::get_if<Step::Route>(&step.data)) {
    if (route->else_arm && !route->else_arm->empty()) return &*route->else_arm;
    while (!route->arms.empty()) {
      if (!route->arms.back().body.empty()) return &route->arms.back().body;
      route->arms.pop_back();
    }
  }
  return nullptr;
}

// The last block of a flow that holds flows, dropping the steps after it, which hold none.
std::vector<Flow>* last_block_with_flows(Flow& flow) noexcept {
  while (!flow.steps.empty()) {
    if (std::vector<Flow>* block = last_block_with_flows(flow.steps.back())) return block;
    flow.steps.pop_back();
  }
  return nullptr;
}

struct FlowShape {
  static Flow* last_nested(Flow& flow) noexcept {
    std::vector<Flow>* block = last_block_with_flows(flow);
    return block == nullptr ? nullptr : &block->back();
  }
  static void drop_last_nested(Flow& flow) noexcept { last_block_with_flows(flow)->pop_back(); }
  static Flow take(Flow& flow) noexcept { return std::move(flow); }
  static void release(Flow& flow) noexcept { flow.steps.clear(); }
};

// Moves every flow nested in these steps to the end of `pending`, leaving the steps without nested
// flows. A flow moved before a failing allocation stays in `pending`; the others stay where they were.
void take_nested_flows(std::vector<Step>& steps, std::vector<Flow>& pending) {
  for (Step& step : steps) {
    for_each_nested_block(step, [&pending](const NestedBlock<std::vector<Flow>>& block) {
      while (!block.flows.empty()) {
        pending.push_back(std::move(block.flows.back()));
        block.flows.pop_back();
      }
    });
  }
}

bool holds_nested_flows(const std::vector<Step>& steps) noexcept {
  for (const Step& step : steps) {
    const bool none = for_each_nested_block(
        step, [](const NestedBlock<const std::vector<Flow>>& block) { return block.flows.empty(); });
    if (!none) return true;
  }
  return false;
}

std::vector<TypeAnnotation>* nested_components(TypeAnnotation& annotation) noexcept {
  auto* list = std::get_if<TypeAnnotation::CompositeList>(&annotation.data);
  return list == nullptr || list->components.empty() ? nullptr : &list->components;
}

struct AnnotationShape {
  static TypeAnnotation* last_nested(TypeAnnotation& annotation) noexcept {
    std::vector<TypeAnnotation>* components = nested_components(annotation);
    return components == nullptr ? nullptr : &components->back();
  }
  static void drop_last_nested(TypeAnnotation& annotation) noexcept {
    nested_components(annotation)->pop_back();
  }
  static TypeAnnotation take(TypeAnnotation& annotation) noexcept { return std::move(annotation); }
  static void release(TypeAnnotation& annotation) noexcept { annotation.data = TypeAnnotation::Composite{}; }
};

bool holds_nested_lists(const std::vector<TypeAnnotation>& components) noexcept {
  for (const TypeAnnotation& component : components) {
    const auto* list = std::get_if<TypeAnnotation::CompositeList>(&component.data);
    if (list != nullptr && !list->components.empty()) return true;
  }
  return false;
}

}  // namespace

Flow::Flow(std::vector<Step> steps) : steps(std::move(steps)) {}

Flow::Flow(const Flow& other) : steps(with_stack_guard([&other] { return other.steps; })) {}

Flow::Flow(Flow&& other) noexcept : steps(std::move(other.steps)) {}

Flow& Flow::operator=(const Flow& other) {
  if (this != &other) *this = Flow(other);
  return *this;
}

Flow& Flow::operator=(Flow&& other) noexcept {
  if (this != &other) {
    Flow discarded(std::move(steps));
    steps = std::move(other.steps);
  }
  return *this;
}

Flow::~Flow() {
  if (!holds_nested_flows(steps)) return;
  // Each flow taken from the list is released once its own nested flows have joined the list, so no
  // release goes deeper than one level. The list's own allocations, between the releases, also keep
  // the C library's per-thread cache of small blocks filled with the ones freed last: it then does not
  // merge a whole pipeline's memory into a free top and give it back to the system, only to fault it
  // in again for the next pipeline read.
  std::vector<Flow> pending;
  Flow current;
  try {
    take_nested_flows(steps, pending);
    while (!pending.empty()) {
      current = std::move(pending.back());
      pending.pop_back();
      take_nested_flows(current.steps, pending);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the list: what is left goes apart in place, none of it through a list of its own.
    release_tree<FlowShape>(current);
    for (; !pending.empty(); pending.pop_back()) release_tree<FlowShape>(pending.back());
    release_tree<FlowShape>(*this);
  }
}

bool operator==(const Flow& a, const Flow& b) {
  return with_stack_guard([&a, &b] { return a.steps == b.steps; });
}

TypeAnnotation::CompositeList::CompositeList(std::vector<TypeAnnotation> components)
    : components(std::move(components)) {}

TypeAnnotation::CompositeList::CompositeList(const CompositeList& other)
    : components(with_stack_guard([&other] { return other.components; })) {}

TypeAnnotation::CompositeList::CompositeList(CompositeList&& other) noexcept
    : components(std::move(other.components)) {}

TypeAnnotation::CompositeList& TypeAnnotation::CompositeList::operator=(const CompositeList& other) {
  if (this != &other) *this = CompositeList(other);
  return *this;
}

TypeAnnotation::CompositeList& TypeAnnotation::CompositeList::operator=(CompositeList&& other) noexcept {
  if (this != &other) {
    CompositeList discarded(std::move(components));
    components = std::move(other.components);
  }
  return *this;
}

TypeAnnotation::CompositeList::~CompositeList() {
  if (!holds_nested_lists(components)) return;
  TypeAnnotation root{std::move(*this)};
  release_tree<AnnotationShape>(root);
}

bool operator==(const TypeAnnotation::CompositeList& a, const TypeAnnotation::CompositeList& b) {
  return with_stack_guard([&a, &b] { return a.components == b.components; });
}

}  // namespace kestrix
