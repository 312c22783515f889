// Pipelines nested far deeper than any thread stack could follow by plain recursion parse, validate, copy,
// compare and are destroyed without a crash.

#include <gtest/gtest.h>

#include <string>

#include "deep_support.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

using testing::kDepth;
using testing::kWalkStackBytes;
using testing::repeated;
using testing::run_walk;

struct NestingCase {
  const char* name;
  std::string (*text)();
};

std::string nested_each() {
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "each($v" + std::to_string(i) + "){";
  return text + "a>>$t" + repeated("}", kDepth);
}
std::string nested_if() {
  return repeated("if(1==1){", kDepth) + "a" + repeated("}else{}", kDepth);
}
std::string nested_route_flow() {
  return repeated("route{$x==1=>", kDepth) + "a" + repeated("}", kDepth);
}
std::string nested_route_block() {
  return repeated("route{else=>{", kDepth) + "a" + repeated("}}", kDepth);
}
std::string nested_composite() {
  return "accept " + repeated("Composite[", kDepth) + "Bytes" + repeated("]", kDepth) + " $c";
}

// One test for all kinds, run one after another: each deep tree takes hundreds of megabytes of stack
// segments while it is parsed, and test runners start separate tests in parallel.
void parse_validate_copy_and_release_every_kind() {
  const NestingCase cases[] = {{"each", nested_each},
                               {"if", nested_if},
                               {"route with single-flow bodies", nested_route_flow},
                               {"route with block bodies", nested_route_block},
                               {"Composite", nested_composite}};
  for (const NestingCase& nesting : cases) {
    SCOPED_TRACE(nesting.name);
    const std::string text = nesting.text();
    const std::size_t segments_before = stack_segments_created();
    auto program = parse_pipeline(text);
    ASSERT_TRUE(program.has_value()) << format_parse_error(program.error().back());
    // Segments are taken per segment of stack used (a few kilobytes a level), never per level.
    EXPECT_LT(stack_segments_created() - segments_before, static_cast<std::size_t>(kDepth / 20));

    EXPECT_TRUE(validate_semantics(*program).has_value());
    {
      const Program copy = *program;
      EXPECT_TRUE(copy == *program);
    }
    program = parse_pipeline("a");  // releases the deep tree by assignment
    EXPECT_EQ(program->flows.size(), 1u);
  }
}

TEST(DeepNesting, EveryKindParsesValidatesCopiesAndReleases) {
  run_walk(kWalkStackBytes, parse_validate_copy_and_release_every_kind);
}

TEST(DeepNesting, DeepViolationIsFound) {
  const std::string text =
      repeated("each($i){", 2) + repeated("if(1==1){", kDepth / 10) + "emit" + repeated("}", kDepth / 10 + 2);
  auto program = parse_pipeline(text);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(validate_semantics(*program).error(),
            "Loop variable '$i' conflicts with an existing variable name.");
}

}  // namespace
}  // namespace kestrix
