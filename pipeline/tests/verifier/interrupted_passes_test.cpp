// The check's passes over a large pipeline stop within a few thousand steps once the running
// command is interrupted, rather than at their end: validation, the shape evaluation and the flow
// walk give the interrupt's message, and the execution plan's stages stay empty.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "check_support.hpp"
#include "kestrix/pipeline/verifier/flow_stages.hpp"
#include "kestrix/pipeline/verifier/flow_walk.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

bool always() {
  return true;
}

bool never() {
  return false;
}

// No action at all: the pipeline only taps.
class NoActions final : public ActionLookup, public WalkActions {
 public:
  const ActionEntries* find(const std::string&) const override { return nullptr; }
  std::optional<PayloadKind> input_kinds(const std::string&) const override { return std::nullopt; }
};

// Many more flows than steps between two asks of the check.
std::string many_flows() {
  std::string text = "accept Tensor $x\n";
  for (int i = 0; i < 20'000; ++i) text += "$x >> $v" + std::to_string(i) + "\n";
  return text;
}

// Each pass's outcome: its error text, or "done".
struct Pass {
  const char* name;
  std::function<std::string(const Program&)> run;
};

TEST(InterruptedPasses, EveryLongPassStopsSoonAfterTheCheckSaysSo) {
  const Program program = parse(many_flows());
  ASSERT_EQ(program.flows.size(), 20'000u);
  const NoActions actions;
  const Pass passes[] = {
      {"validation",
       [](const Program& p) {
         auto valid = validate_semantics(p);
         return valid ? std::string("done") : valid.error();
       }},
      {"shapes",
       [&actions](const Program& p) {
         auto shapes = check_pipeline_shapes(p, actions);
         return shapes ? std::string("done") : shapes.error();
       }},
      {"walk",
       [&actions](const Program& p) {
         const ShapeReport shapes;
         WalkEnv env;
         env.insert_or_assign("x", PayloadType::tensor());
         auto walked = walk_flows(p, actions, shapes, std::move(env));
         if (walked) return std::string("done");
         const auto* text = std::get_if<std::string>(&walked.error());
         return text != nullptr ? *text : std::string("finding");
       }},
      {"stages",
       [](const Program& p) {
         const FlowStages plan = flow_stages(p.flows);
         return plan.stages.empty() && plan.deps.size() == p.flows.size() ? std::string(kInterruptedMessage)
                                                                          : std::string("done");
       }},
  };
  for (const Pass& pass : passes) {
    {
      CommandScope going_on(never);
      EXPECT_EQ(pass.run(program), "done") << pass.name;
    }
    CommandScope interrupted(always);
    EXPECT_EQ(pass.run(program), kInterruptedMessage) << pass.name;
    EXPECT_TRUE(interrupted.interrupted()) << pass.name;
  }
}

// An action call may take long, a copy of a deep description and the action's own work: the shape
// evaluation asks the check after each one. The stand-in action is interrupted during its own call.
int interrupting_calls = 0;
bool interrupt_raised = false;

void interrupting_shapecheck(ffi::ShapecheckResult* result, ffi::PayloadDescriptor* descriptor,
                             ffi::ActionArgs* args) {
  ++interrupting_calls;
  interrupt_raised = true;
  descriptor_destroy(*descriptor);
  Vec<ffi::FfiString>::adopt(args->args);
  Vec<ffi::FfiStringPair>::adopt(args->kwargs);
  std::memset(result, 0, sizeof *result);
  result->tag = ffi::FFI_SHAPECHECK_INVALID;
  result->u.invalid = copy_text("refused").release();
}

bool raised() {
  return interrupt_raised;
}

TEST(InterruptedPasses, TheShapeEvaluationStopsAfterTheCallDuringWhichTheInterruptCame) {
  std::string text = "accept Tensor $x\n";
  for (int i = 0; i < 10; ++i) text += "$x >> act\n";
  ActionEntriesMap actions;
  actions.add(ActionEntries{"act", &interrupting_shapecheck, nullptr, std::nullopt});
  interrupting_calls = 0;
  interrupt_raised = false;
  CommandScope scope(raised);
  auto shapes = check_pipeline_shapes(parse(text), actions);
  ASSERT_FALSE(shapes.has_value());
  EXPECT_EQ(shapes.error(), kInterruptedMessage);
  EXPECT_EQ(interrupting_calls, 1);
}

}  // namespace
}  // namespace kestrix
