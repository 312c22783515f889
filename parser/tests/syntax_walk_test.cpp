// The shared readers of the syntax tree: the walk of a step's nested blocks and the reader of an emit
// step's output name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {
namespace {

// Returns the steps of the first flow by value, so they outlive the parsed program. A parse
// failure is recorded without stopping the test and gives an empty vector, which is why callers
// assert on the size before they index or call back().
std::vector<Step> steps_of(const std::string& source) {
  auto program = parse_pipeline(source);
  EXPECT_TRUE(program.has_value()) << source;
  return program ? program->flows.at(0).steps : std::vector<Step>{};
}

// Each block as "role:flows" with "?" when a condition chooses it and "$v" for a loop variable.
std::string blocks_of(const Step& step) {
  // Indexed by the numeric value of BlockRole, so the names must stay in the order of its
  // enumerators.
  static const char* const kRoles[] = {"each", "then", "else", "arm", "default"};
  std::string text;
  // This visitor returns nothing, and the walk then goes through to the last block. For `x >> if
  // (1 == 1) { f }` it appends "then:1?" and then " else:0".
  for_each_nested_block(step, [&text](const NestedBlock<const std::vector<Flow>>& block) {
    text += std::string(text.empty() ? "" : " ") + kRoles[static_cast<int>(block.role)] + ":" +
            std::to_string(block.flows.size());
    if (block.condition != nullptr) text += "?";
    if (block.loop_variable != nullptr) text += "$" + *block.loop_variable;
  });
  return text;
}

TEST(NestedBlocks, EveryBlockInWalkOrderAMissingElseAsAnEmptyOne) {
  // The step under test comes last in its source, because the loop looks at steps.back(). A number
  // counts the flows in a block: `{ g h }` holds two flows, hence "arm:2?".
  const std::pair<std::string, std::string> cases[] = {
      {"f", ""},
      {"$x >> $y", ""},
      {"x >> each($v) { f g }", "each:2$v"},
      {"x >> if (1 == 1) { f }", "then:1? else:0"},
      {"x >> if (1 == 1) { f } else { }", "then:1? else:0"},
      {"x >> if (1 == 1) { } else { f g h }", "then:0? else:3"},
      {"x >> route { 1 == 1 => f 2 == 2 => { g h } }", "arm:1? arm:2? default:0"},
      {"x >> route { 1 == 1 => f else => g }", "arm:1? default:1"},
      {"x >> route { }", "default:0"},
  };
  for (const auto& [source, blocks] : cases) {
    const std::vector<Step> steps = steps_of(source);
    ASSERT_FALSE(steps.empty()) << source;
    EXPECT_EQ(blocks_of(steps.back()), blocks) << source;
  }
}

TEST(NestedBlocks, AVisitThatSaysNoEndsTheWalk) {
  const std::vector<Step> steps = steps_of("x >> route { 1 == 1 => f 2 == 2 => g else => h }");
  ASSERT_EQ(steps.size(), 2u);
  int visits = 0;
  // The first block is an arm, so the visitor returns false at once: the walk reports false and
  // the second arm and the default are not visited.
  EXPECT_FALSE(for_each_nested_block(steps[1], [&visits](const auto& block) {
    ++visits;
    return block.role != BlockRole::Arm;
  }));
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(for_each_nested_block(steps[1], [](const auto&) { return true; }));
}

TEST(NestedBlocks, AMutableStepHandsOutItsOwnBlocks) {
  std::vector<Step> steps = steps_of("x >> if (1 == 1) { f } else { g h }");
  ASSERT_EQ(steps.size(), 2u);
  std::vector<Flow> taken;
  for_each_nested_block(steps[1], [&taken](const NestedBlock<std::vector<Flow>>& block) {
    for (Flow& flow : block.flows) taken.push_back(std::move(flow));
    // Moving the flows out leaves the vector at its old length. Without the clear, the last check
    // would still count one and two flows.
    block.flows.clear();
  });
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(blocks_of(steps[1]), "then:0? else:0");
}

TEST(EmitName, FirstPositionalArgumentElseTheNamedArgumentName) {
  // A positional argument wins even when it isn't a string, as the 3 does over name="c". Among
  // repeated name arguments the first counts, and other names are passed over, leaving a null
  // pointer when nothing fits.
  const std::pair<std::string, std::string> cases[] = {
      {"x >> emit", "none"},
      {"x >> emit(\"a\")", "String(\"a\")"},
      {"x >> emit(3, name=\"c\")", "Int(3)"},
      {"x >> emit(title=\"t\", name=\"b\", name=\"c\")", "String(\"b\")"},
      {"x >> emit(name=$n)", "Var(VarRef { name: \"n\", field: None, slices: [] })"},
      {"x >> emit(other=\"f\")", "none"},
  };
  for (const auto& [source, argument] : cases) {
    const std::vector<Step> steps = steps_of(source);
    ASSERT_FALSE(steps.empty()) << source;
    const SyntaxValue* value = emit_name_argument(std::get<Step::Call>(steps.back().data));
    EXPECT_EQ(value == nullptr ? "none" : syntax_value_debug(*value), argument) << source;
  }
}

}  // namespace
}  // namespace kestrix
