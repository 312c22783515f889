// Pipelines and parameter types nested far deeper than a thread stack could follow by plain recursion
// have their shape contracts evaluated without a crash.

#include <gtest/gtest.h>

#include <string>

#include "check_support.hpp"
#include "deep_support.hpp"
#include "kestrix/pipeline/verifier/check.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// How many Composite[...] levels stand above the innermost type.
int composite_depth(const PayloadType* type) {
  int depth = 0;
  while (type->variant == PayloadType::Variant::CompositeOf && !type->components.empty()) {
    type = &type->components.front();
    ++depth;
  }
  return depth;
}

struct Nesting {
  const char* name;
  std::string opening;  // one level
  std::string closing;
  std::string inner_location;  // the innermost row's location ends with this
};

using DeepCheck = ShapeCheckTest;

// Each kind in turn, in one test: every deep tree takes hundreds of megabytes of stack segments while
// it is parsed, and test runners start separate tests in parallel.
void check_nested_pipelines() {
  const Nesting kinds[] = {
      {"each", "each($v){", "}", "/each $v/flow 1/step 1"},
      {"if", "if(1==1){", "}else{}", "/then 1/flow 1/step 1"},
      {"route with single-flow bodies", "route{$x==1=>", "}", "/arm 1/flow 1/step 1"},
      {"route with block bodies", "route{else=>{", "}}", "/default 1/flow 1/step 1"},
  };
  for (const Nesting& nesting : kinds) {
    SCOPED_TRACE(nesting.name);
    // Every each binds its loop variable afresh (names may repeat at this stage).
    const std::string text = "accept Tensor $x\n$x >> " + repeated(nesting.opening, kDepth) + "act" +
                             repeated(nesting.closing, kDepth) + " >> act\n";
    auto report = check_pipeline_shapes(parse(text), fixture_actions());
    ASSERT_TRUE(report.has_value()) << report.error();
    ASSERT_EQ(report->rows.size(), 2u);
    const std::string innermost = report->location_text(report->rows[0]);
    EXPECT_TRUE(innermost.starts_with("Flow 1/step 2" + nesting.inner_location));
    EXPECT_TRUE(innermost.ends_with(nesting.inner_location));
    EXPECT_EQ(report->location_text(report->rows[1]), "Flow 1/step 3");
    EXPECT_EQ(entry_text(*report, "Flow 1/step 2"), "Tensor");
    EXPECT_GE(report->stream_type_locations().size(), static_cast<std::size_t>(kDepth));
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr int kTypeDepth = 2'000;
#else
constexpr int kTypeDepth = kDepth;
#endif

void check_nested_parameter_type() {
  const std::string text = "accept " + repeated("Composite[", kTypeDepth) + "Tensor[2, 3]" +
                           repeated("]", kTypeDepth) +
                           " $c\n"
                           "$c >> $d\n"
                           "$c[0] >> $first\n"
                           "$d >> if ($d == 1) { $c >> $j } else { $d >> $j }\n"
                           "act($c, \"invalid\", \"too deep\")\n"
                           "$j >> act(\"ready\", \"k1\")\n";
  auto report = check_pipeline_shapes(parse(text), fixture_actions());
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(report->rows.size(), 2u);
  EXPECT_EQ(report->rows[0].detail, "too deep");
  EXPECT_EQ(report->rows[1].status, ShapeStatus::Ready);
  EXPECT_EQ(composite_depth(&**report->stream_type("Flow 1/step 2")), kTypeDepth);
  EXPECT_EQ(composite_depth(&**report->stream_type("Flow 2/step 1")), kTypeDepth - 1);
  EXPECT_EQ(composite_depth(&**report->stream_type("Flow 3/step 2")), kTypeDepth);
  const auto handed = lines(ShapeModule::get().calls());
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed[0].starts_with("desc=((((")) << handed[0].substr(0, 80);
}

TEST_F(DeepCheck, NestedPipelines) {
  run_walk(kWalkStackBytes, check_nested_pipelines);
}

// On the test's own thread: a checker type is still released by plain recursion, which a small
// stack would not hold at this depth. Under ThreadSanitizer, whose memory on a deep main stack grows
// with the square of the depth, the type is kept shallow: the test has no threads for it to watch.
TEST_F(DeepCheck, NestedParameterType) {
  check_nested_parameter_type();
}

}  // namespace
}  // namespace kestrix
