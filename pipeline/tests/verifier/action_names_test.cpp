/*
 * Checks that the names of the actions called in a list of flows are gathered once each, in order
 * of first appearance, with the name "emit" left out. Small builders make the syntax trees by
 * hand, so the cases do not depend on the parser. The trees go to action_names, which returns a
 * new list, or to collect_action_names, which adds to a list the caller holds.
 */
#include "kestrix/pipeline/verifier/action_names.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

using Names = std::vector<std::string>;

Step call(std::string name) {
  return Step{Step::Call{std::move(name), {}, {}}};
}
Step tap(std::string name) {
  return Step{Step::Tap{std::move(name)}};
}
Flow flow(std::vector<Step> steps) {
  return Flow{std::move(steps)};
}

// The condition 1 == 1 just fills the place; the expected names come from the blocks alone.
Condition always() {
  return Condition{SyntaxValue{SyntaxValue::Int{1}}, CompareOp::Eq, SyntaxValue{SyntaxValue::Int{1}}};
}

Step if_step(std::vector<Flow> then_flows, std::optional<std::vector<Flow>> else_flows) {
  return Step{Step::If{always(), std::move(then_flows), std::move(else_flows)}};
}

TEST(ActionNames, EmitOnlyGivesNothing) {
  EXPECT_EQ(action_names({flow({call("emit")})}), Names{});
}

TEST(ActionNames, DistinctInOrderOfFirstAppearance) {
  // Only the exact text "emit" is skipped, so "Emit" stays. A pack prefix makes a different name,
  // and the tap's "x" is no call.
  std::vector<Flow> flows{flow({call("a"), call("b"), tap("x"), call("a"), call("Emit"), call("emit")}),
                          flow({call("pack/b"), call("b")})};
  EXPECT_EQ(action_names(flows), (Names{"a", "b", "Emit", "pack/b"}));
}

TEST(ActionNames, BlocksAreWalkedWhereTheirStepStands) {
  Step branch =
      if_step({flow({call("then1")}), flow({call("then2")})}, std::vector<Flow>{flow({call("else")})});
  // "then1" appears again in the second arm and must not be listed twice.
  Step route{Step::Route{
      {RouteArm{always(), {flow({call("arm1")})}}, RouteArm{always(), {flow({call("arm2"), call("then1")})}}},
      std::vector<Flow>{flow({call("route_else")})}}};
  Step loop{Step::Each{"item", {flow({call("body")})}}};
  std::vector<Flow> flows{flow({call("first"), branch, call("middle"), route, loop, call("last")})};
  EXPECT_EQ(action_names(flows), (Names{"first", "then1", "then2", "else", "middle", "arm1", "arm2",
                                        "route_else", "body", "last"}));
}

TEST(ActionNames, NamesAlreadyPresentAreNotAddedAgain) {
  Names names{"b"};
  collect_action_names({flow({call("a"), call("b")})}, names);
  EXPECT_EQ(names, (Names{"b", "a"}));
}

TEST(ActionNames, DeepNestingDoesNotExhaustTheStack) {
  // Built and taken apart level by level with moves only: an initializer list would copy each subtree,
  // and the default destructor would recurse once per level.
  constexpr int kDepth = 100000;
  Flow tree = flow({call("deep")});
  for (int level = 0; level < kDepth; ++level) {
    Step::Each loop{"x", {}};
    loop.body.push_back(std::move(tree));
    Flow outer;
    outer.steps.push_back(Step{std::move(loop)});
    tree = std::move(outer);
  }
  std::vector<Flow> flows;
  flows.push_back(std::move(tree));
  // The walk cannot use a call per level, or 100000 levels could overflow the stack.
  EXPECT_EQ(action_names(flows), Names{"deep"});
  while (auto* loop = std::get_if<Step::Each>(&flows[0].steps[0].data)) {
    // The body is moved out first, because it belongs to the very flow that the next line
    // overwrites.
    Flow inner = std::move(loop->body[0]);
    flows[0] = std::move(inner);
  }
}

}  // namespace
}  // namespace kestrix
