// The check's flow walk as data: the rules a flow breaks, with the names, kinds, stream type and
// place the check shows, the hard errors it stops at, and the outline of each flow that the
// execution plan is written from. The shape evaluation before it asks the shape fixture under
// several names; the walk knows of each only the payload kinds it accepts.

#include "kestrix/pipeline/verifier/flow_walk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "check_support.hpp"
#include "kestrix/pipeline/verifier/types.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// "act" accepts any kinds, "tensor_only" a Tensor only.
class FixtureActions final : public WalkActions {
 public:
  std::optional<PayloadKind> input_kinds(const std::string& name) const override {
    const auto found = kinds_.find(name);
    if (found == kinds_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, PayloadKind> kinds_{{"act", kind::kAny}, {"tensor_only", kind::kTensor}};
};

class FlowWalkRules : public ShapeCheckTest {
 protected:
  // The walk over `text` after its shape evaluation, with the parameters' types as the check gives
  // them (`untyped` names exist without a type).
  std::expected<std::vector<FlowOutline>, FlowWalkFailure> walk(std::string_view text,
                                                                std::vector<std::string> untyped = {}) {
    program_ = parse(text);
    // The report lives only through the walk: its descriptions are the module's, and must be
    // released before each test ends.
    const ShapeReport report = check(text, {"act", "tensor_only"});
    WalkEnv env;
    for (const ParamDecl& param : program_.params)
      env.insert_or_assign(param.name, annotation_to_type(param.annotation));
    for (const std::string& name : untyped) env.insert_or_assign(name, std::nullopt);
    return walk_flows(program_, actions_, report, std::move(env));
  }

  // The finding that ended the walk: "code name @flow/step", with "previous | stream | accepted" for
  // a mismatch; or "error: <text>"; or "passed".
  std::string failure(std::string_view text, std::vector<std::string> untyped = {}) {
    auto walked = walk(text, std::move(untyped));
    if (walked) return "passed";
    if (const auto* error = std::get_if<std::string>(&walked.error())) return "error: " + *error;
    const FlowFinding& found = std::get<FlowFinding>(walked.error());
    static const char* const kCodes[] = {"undefined", "argument", "mismatch"};
    std::string shown = std::string(kCodes[static_cast<int>(found.code)]) + " " + found.name + " @" +
                        std::to_string(found.flow) + "/" + std::to_string(found.step);
    if (found.code == FlowFinding::Code::KindMismatch) {
      shown += " " + found.previous + " | " + stream_text(found.stream) + " | " +
               payload_kind_text(found.accepted);
    }
    return shown;
  }

  Program program_;
  FixtureActions actions_;
};

TEST_F(FlowWalkRules, WhatEachFindingNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"accept Tensor $x\n$x >> act >> $y\n$y >> tensor_only >> emit\n", "passed"},
      {"accept IntArg $rate\naccept Tensor $x\n$x >> act\n$rate >> act\n", "argument rate @2/1"},
      // The previous step is the tap, as written; without one, the action itself.
      {"accept Image $img\n$img >> act(\"ready\", \"k8\") >> $p >> tensor_only >> emit\n",
       "mismatch tensor_only @1/4 $p | Image | Tensor"},
      {"accept Image $img\n$img >> act >> tensor_only\n", "mismatch tensor_only @1/3 act | Image | Tensor"},
      {"accept Image $img\ntensor_only($img)\n", "mismatch tensor_only @1/1  | Image | Tensor"},
      // An Invalid row anywhere stands in for every kind check.
      {"accept Image $img\n$img >> tensor_only\nact(\"invalid\")\n", "passed"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(failure(text), shown) << text;
}

// Stops that the shape evaluation, which runs first, would reach before the walk in a whole check.
TEST_F(FlowWalkRules, FindingsAndHardErrorsBehindTheShapeEvaluation) {
  WalkEnv env;
  const Program program = parse("act($x) >> emit\n$ghost >> act\nghost_action\n");
  const ShapeReport no_rows;
  auto walked = walk_flows(program, actions_, no_rows, env);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(std::get<std::string>(walked.error()), "Variable '$x' not found");
  env.emplace("x", std::nullopt);
  walked = walk_flows(program, actions_, no_rows, env);
  EXPECT_EQ(std::get<std::string>(walked.error()), "Variable '$x' not found");
  env.insert_or_assign("x", PayloadType::tensor());
  walked = walk_flows(program, actions_, no_rows, env);
  const FlowFinding& found = std::get<FlowFinding>(walked.error());
  EXPECT_EQ(found.code, FlowFinding::Code::UndefinedVariable);
  EXPECT_EQ(found.name, "ghost");
  EXPECT_EQ(found.flow, 2u);
  EXPECT_EQ(found.step, 1u);
  env.emplace("ghost", std::nullopt);
  walked = walk_flows(program, actions_, no_rows, env);
  EXPECT_EQ(std::get<std::string>(walked.error()), "Action 'ghost_action' not loaded");
}

// Variables that exist without a type go through branches as they are, unless every arm taps them;
// a tap of no stream takes a variable's type away, and a later branch can give it one again. What a
// branch leaves, the walk reads from the shape evaluation, which knows $x as a Tensor and $u not at
// all (in a check, a tap of no stream stores nothing there): each flow is evaluated as far as it goes,
// a flow that reads $u no further than that.
TEST_F(FlowWalkRules, UntypedVariablesAcrossBranches) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"$x >> if (1 == 1) { act >> $u } else { act >> $u }\ntensor_only($u)\n", "passed"},
      {"$x >> if (1 == 1) { act >> $u }\ntensor_only($u)\n", "error: Variable '$u' not found"},
      {"$x >> if (1 == 1) { act >> $v }\n$u >> act\n$v >> act\n", "undefined v @3/1"},
      {"$u >> $x\ntensor_only($x)\n", "error: Variable '$x' not found"},
      {"$u >> $x\nact >> if (1 == 1) { act }\n$x >> act\ntensor_only($x)\n",
       "error: Variable '$x' not found"},
      {"$u >> $x\nact >> route { 1 == 1 => act >> $x else => act >> $x }\ntensor_only($x)\n", "passed"},
  };
  const ActionEntriesMap entries = fixture_actions({"act", "tensor_only"});
  for (const Case& c : cases) {
    const Program program = parse(c.text);
    ShapeReport shapes;
    TypeEnv shape_env;
    shape_env.store("x", PayloadType::tensor());
    for (std::size_t i = 0; i < program.flows.size(); ++i) {
      StreamType stream;
      (void)check_step_shape(shapes, program.flows[i], stream, shape_env, entries,
                             shapes.locations.top("Flow " + std::to_string(i + 1)));
    }
    WalkEnv env{{"x", PayloadType::tensor()}, {"u", std::nullopt}};
    auto walked = walk_flows(program, actions_, shapes, std::move(env));
    std::string shown = "passed";
    if (!walked) {
      if (const auto* error = std::get_if<std::string>(&walked.error())) {
        shown = "error: " + *error;
      } else {
        const FlowFinding& found = std::get<FlowFinding>(walked.error());
        shown = (found.code == FlowFinding::Code::UndefinedVariable ? "undefined " : "other ") + found.name +
                " @" + std::to_string(found.flow) + "/" + std::to_string(found.step);
      }
    }
    EXPECT_EQ(shown, c.shown) << c.text;
  }
}

// An if or a route is not evaluated again: the walk asks no action, and takes the stream type after
// the step and the variables the step leaves from the shape evaluation's report.
TEST_F(FlowWalkRules, BranchesAreReadFromTheShapeEvaluation) {
  const std::string text =
      "accept Tensor $x\n"
      "accept Image $img\n"
      "$x >> if (1 == 1) { act >> tensor_only } else { act } >> tensor_only >> emit(\"a\")\n"
      "$x >> route { 1 == 1 => act >> $y else => tensor_only >> $y }\n"
      "$y >> tensor_only >> emit(\"b\")\n"
      "$img >> if (1 == 1) { act } >> tensor_only\n";
  program_ = parse(text);
  const ShapeReport report = check(text, {"act", "tensor_only"});
  const std::size_t asked = calls().size();
  EXPECT_EQ(asked, report.rows.size());
  WalkEnv env{{"x", PayloadType::tensor()}, {"img", PayloadType::image()}};
  auto walked = walk_flows(program_, actions_, report, std::move(env));
  EXPECT_EQ(calls().size(), asked);
  // The Image that the last if hands on, which tensor_only does not take.
  ASSERT_FALSE(walked.has_value());
  const FlowFinding& found = std::get<FlowFinding>(walked.error());
  EXPECT_EQ(found.code, FlowFinding::Code::KindMismatch);
  EXPECT_EQ(found.flow, 4u);
  EXPECT_EQ(found.step, 3u);
  EXPECT_EQ(stream_text(found.stream), "Image");
}

TEST_F(FlowWalkRules, OutlinesListTheStepsThePlanShows) {
  auto walked = walk(
      "accept Tensor[4, 3] $frames\n"
      "$frames[0:2] >> act >> $half >> each ($row) { act } >> if (1 == 1) { act } >> emit(\"out\")\n"
      "act >> route { else => act } >> $other\n");
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->size(), 2u);
  const FlowOutline& first = walked->at(0);
  EXPECT_EQ(first.number, 1u);
  ASSERT_NE(first.source, nullptr);
  EXPECT_EQ(first.source, &std::get<Step::VarSource>(program_.flows[0].steps[0].data).var_ref);
  // Every step but the variable source, in order; the each with the stream type that enters it.
  const std::vector<Step>& steps = program_.flows[0].steps;
  ASSERT_EQ(first.steps.size(), steps.size() - 1);
  for (std::size_t i = 0; i < first.steps.size(); ++i) EXPECT_EQ(first.steps[i].step, &steps[i + 1]);
  EXPECT_EQ(stream_text(first.steps[2].stream), "Tensor[2, 3]");
  EXPECT_EQ(stream_text(first.steps[0].stream), "none");
  const FlowOutline& second = walked->at(1);
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(second.source, nullptr);
  EXPECT_EQ(second.steps.size(), 3u);
}

}  // namespace
}  // namespace kestrix
