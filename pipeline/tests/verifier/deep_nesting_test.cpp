// Pipelines nested far deeper than any thread stack could follow by plain recursion parse, validate, copy,
// compare and are destroyed without a crash.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/support/stack_guard.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"

namespace kestrix {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer makes every level far slower; a shallower tree still crosses many segments.
constexpr int kDepth = 20'000;
// ThreadSanitizer keeps the call stack of every allocation, as deep as the stack in use: recursing
// through the 8 MiB main stack stores thousands of frames per allocation, memory growing with the
// square of the depth (over 24 GB). On a stack below the guard's reserve the walk runs in segments
// from the first level, each a fiber to the sanitizer with its own short call stack.
constexpr std::size_t kWalkStackBytes = std::size_t{512} << 10;
#else
constexpr int kDepth = 100'000;
constexpr std::size_t kWalkStackBytes = 0;  // the test's own thread
#endif

// Runs `walk` on a thread with a stack of `stack_bytes`, or in place for 0.
void run_walk(std::size_t stack_bytes, void (*walk)()) {
  if (stack_bytes == 0) return walk();
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto start = [](void* walk) -> void* {
    (*static_cast<void (**)()>(walk))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &walk), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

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
