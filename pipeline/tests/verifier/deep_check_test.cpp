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

// A Composite nested deep and read by many calls, as generated files do: the type is described once
// however many calls read it, every call is handed all of it, and every row points at the one
// description (an action that hands its input back answers with an equal one). The stream after
// each call is the parameter's type itself, its lists shared.
void check_deep_type_read_by_many_calls() {
  constexpr int kCalls = 500;
  // Deep enough that a walk per call would show, shallow enough for the fixture's own copy per call.
  constexpr int kReadDepth = kTypeDepth < 10'000 ? kTypeDepth : 10'000;
  std::string text =
      "accept " + repeated("Composite[", kReadDepth) + "Tensor[2, 3]" + repeated("]", kReadDepth) + " $c\n";
  for (int i = 0; i < kCalls; ++i) text += "$c >> act >> $d" + std::to_string(i) + "\n";
  text += "act($c, \"ready\", \"k1\")\n";
  ShapeModule::get().reset_calls();
  auto report = check_pipeline_shapes(parse(text), fixture_actions());
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(report->rows.size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ(report->descs.composites_described(), 1u);
  EXPECT_EQ(report->descs.size(), 2u);  // the type's, and "k1"
  const DescId input = report->rows.front().input;
  for (const ShapeReportRow& row : report->rows) {
    EXPECT_EQ(row.input, input);
    if (&row != &report->rows.back()) {
      EXPECT_EQ(row.output, input);
    }
  }
  const auto handed = lines(ShapeModule::get().calls());
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(kCalls + 1));
  for (const std::string& call : handed) EXPECT_TRUE(call.starts_with("desc=((((")) << call.substr(0, 80);
  const StreamType* param = report->stream_type("Flow 1/step 1");
  const StreamType* after = report->stream_type("Flow " + std::to_string(kCalls) + "/step 2");
  ASSERT_TRUE(param != nullptr && *param && after != nullptr && *after);
  EXPECT_EQ(composite_depth(&**after), kReadDepth);
  EXPECT_EQ((*after)->components.identity(), (*param)->components.identity());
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

// On the test's own thread as well, for the same reason.
TEST_F(DeepCheck, ADeepTypeReadByManyCallsIsDescribedOnce) {
  check_deep_type_read_by_many_calls();
}

}  // namespace
}  // namespace kestrix
