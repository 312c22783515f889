// The special members of the two recursive records of the syntax tree. A pipeline may nest blocks or
// Composite lists far deeper than the thread's stack could follow by plain recursion: copies and
// comparisons recurse under the stack guard, and destruction moves the nested lists out into a work list
// so that each record dies shallow.

#include <utility>
#include <variant>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

// Moves every flow nested in these steps into `pending`, leaving the steps without nested flows.
void take_nested_flows(std::vector<Step>& steps, std::vector<Flow>& pending) {
  for (Step& step : steps) {
    for_each_nested_block(step, [&pending](const NestedBlock<std::vector<Flow>>& block) {
      for (Flow& flow : block.flows) pending.push_back(std::move(flow));
      block.flows.clear();
    });
  }
}

void take_nested_components(std::vector<TypeAnnotation>& components, std::vector<TypeAnnotation>& pending) {
  for (TypeAnnotation& component : components) {
    if (auto* list = std::get_if<TypeAnnotation::CompositeList>(&component.data)) {
      for (TypeAnnotation& inner : list->components) pending.push_back(std::move(inner));
      list->components.clear();
    }
  }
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
  std::vector<Flow> pending;
  take_nested_flows(steps, pending);
  while (!pending.empty()) {
    Flow flow = std::move(pending.back());
    pending.pop_back();
    take_nested_flows(flow.steps, pending);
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
  std::vector<TypeAnnotation> pending;
  take_nested_components(components, pending);
  while (!pending.empty()) {
    TypeAnnotation annotation = std::move(pending.back());
    pending.pop_back();
    if (auto* list = std::get_if<CompositeList>(&annotation.data)) {
      for (TypeAnnotation& inner : list->components) pending.push_back(std::move(inner));
      list->components.clear();
    }
  }
}

bool operator==(const TypeAnnotation::CompositeList& a, const TypeAnnotation::CompositeList& b) {
  return with_stack_guard([&a, &b] { return a.components == b.components; });
}

}  // namespace kestrix
