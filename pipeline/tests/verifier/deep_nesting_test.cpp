// Pipelines nested far deeper than any thread stack could follow by plain recursion parse, validate, copy,
// compare and are destroyed without a crash, also where no memory is left.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "deep_support.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "test_support.hpp"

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

const NestingCase kCases[] = {{"each", nested_each},
                              {"if", nested_if},
                              {"route with single-flow bodies", nested_route_flow},
                              {"route with block bodies", nested_route_block},
                              {"Composite", nested_composite}};

// One test for all kinds, run one after another: each deep tree takes hundreds of megabytes of stack
// segments while it is parsed, and test runners start separate tests in parallel.
void parse_validate_copy_and_release_every_kind() {
  for (const NestingCase& nesting : kCases) {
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

// A release takes no stack segment and no memory: a deep tree is released where memory has run out.
TEST(DeepNesting, EveryKindIsReleasedWithNoMemoryLeft) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime maps memory of its own while a program frees";
#endif
  const auto answer = kestrix::testing::answer_in_child(
      [] {
        std::vector<Program> programs;
        for (const NestingCase& nesting : kCases) {
          auto program = parse_pipeline(nesting.text());
          if (!program) return std::string("refused");
          programs.push_back(std::move(*program));
        }
        struct rlimit memory {};
        ::getrlimit(RLIMIT_AS, &memory);
        memory.rlim_cur = kestrix::testing::process_status_kib("VmSize") * 1024;
        if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
        while (!programs.empty()) programs.pop_back();
        return std::string("released");
      },
      std::chrono::seconds(300));
  EXPECT_EQ(answer.value_or("no answer"), "released");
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
