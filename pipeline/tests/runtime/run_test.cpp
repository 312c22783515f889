// The run entry: inputs bound to parameters (coercion, defaults, type checks) and the outputs.

#include "kestrix/pipeline/runtime/run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kestrix/core_types/coercion.hpp"
#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// The same message covers a parameter left unbound and a name that was never declared, because
// both leave a flow waiting for a variable that nothing provides.
const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

// Three inputs meet two parameters. Inputs bind in declaration order, and the third tensor is
// dropped without an error.
TEST(Binding, PositionalWithSurplusIgnored) {
  RunHarness harness;
  auto outputs =
      harness.run("accept Tensor $a\naccept Tensor $b\n$a >> emit(\"a\")\n$b >> emit(\"b\")",
                  inputs_of(tensor_payload({1}, {1}), tensor_payload({2}, {1}), tensor_payload({3}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ(values_of(outputs->at("a")), (std::vector<float>{1}));
  EXPECT_EQ(values_of(outputs->at("b")), (std::vector<float>{2}));
}

TEST(Binding, DefaultsFillMissingInputsAndAreChecked) {
  RunHarness harness;
  auto outputs = harness.run(
      "accept Tensor $a\naccept IntArg $n = 3\naccept Scalar $s = 2.5\n$a >> describe(n=$n, s=$s) >> emit",
      inputs_of(tensor_payload({1}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  // Only $a was supplied, so n and s show their defaults. An emit without a name stores its
  // payload under the empty key.
  EXPECT_EQ(text_of(outputs->at("")), "args=[] kwargs=[n=3,s=2.5] input=1");

  // A supplied value wins over the default, after coercion towards the declared type.
  outputs = harness.run("accept IntArg $n = 3\n$n >> emit", inputs_of(text_payload(" 12 ")));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  // The input went in as Data and comes out as Arg, which shows that binding converted it.
  EXPECT_EQ(outputs->at("").tag(), PayloadTag::Arg);

  // A default the type cannot hold leaves the parameter unbound: fine while nobody reads it.
  EXPECT_TRUE(harness.run("accept Tensor $t = 3\nnoop >> emit").has_value());
  // The unbound parameter is not reported by itself; it surfaces only because a flow waits for $t.
  EXPECT_EQ(harness.error("accept Tensor $t = 3\n$t >> emit"), PipelineError::execution(kDeadlock));
  // A default that is converted is then checked like a supplied value.
  auto refused = harness.error("accept IntArg $n = \"many\"\nnoop >> emit");
  // This flow never reads $n, yet the run is refused: the check happens while binding, not on
  // first use.
  EXPECT_EQ(refused.kind, PipelineError::Kind::Type);
  EXPECT_TRUE(refused.message.starts_with("$n: ")) << refused.message;
  // A parameter with neither input nor default behaves in the same two ways: an error when read,
  // harmless when not.
  EXPECT_EQ(harness.error("accept Tensor $x\n$x >> emit"), PipelineError::execution(kDeadlock));
  EXPECT_TRUE(harness.run("accept Tensor $x\nnoop >> emit").has_value());
}

// The composite arrives whole as $input instead of being spread over variables, and the second
// input is ignored.
TEST(Binding, WithoutParametersTheFirstInputIsInput) {
  RunHarness harness;
  std::vector<Payload> items;
  items.push_back(Payload::arg("x"));
  Payload first =
      harness.single("$input >> emit", inputs_of(Payload::composite(std::move(items)), text_payload("2")));
  EXPECT_EQ(first.tag(), PayloadTag::Composite);
  // Without any input the variable does not exist, so reading it cannot be resolved.
  EXPECT_EQ(harness.error("$input >> emit"), PipelineError::execution(kDeadlock));
  // With parameters there is no variable `input`.
  EXPECT_EQ(harness.error("accept Tensor $x\n$input >> emit", inputs_of(tensor_payload({1}, {1}))),
            PipelineError::execution(kDeadlock));
}

TEST(Binding, TypeRefusalsNameTheParameter) {
  RunHarness harness;
  struct Case {
    std::string params;
    PayloadType type;
  };
  // In the second case the shape asks for rank 2 with a first dimension of 2; nullopt stands for
  // the star and accepts any size.
  const Case cases[] = {
      {"accept Tensor $x", PayloadType::tensor()},
      {"accept Tensor[2, *] $x", PayloadType::tensor(ShapeDims{2, std::nullopt})},
      {"accept IntArg $x", PayloadType::arg_of(ArgKind::IntArg)},
      {"accept Image $x", PayloadType::image()},
  };
  for (const Case& c : cases) {
    // The shaped case needs a real tensor whose shape {3} is wrong, so that the shape itself is
    // what gets refused. For the other types the text "abc" is enough.
    Payload wrong = c.type.variant == PayloadType::Variant::Tensor && c.type.spec
                        ? tensor_payload({1, 2, 3}, {3})
                        : text_payload("abc");
    // The expected text comes from the same coercion and check functions, so the test fixes the
    // error kind and the "$x: " prefix, not the wording. The copy keeps `wrong` intact for the run
    // below.
    auto message = check_payload_type(c.type, coerce_input(c.type, payload_copy(wrong)));
    // Proves that the case really is a mismatch before the message is dereferenced.
    ASSERT_TRUE(message.has_value()) << c.params;
    EXPECT_EQ(harness.error(c.params + "\nnoop >> emit", inputs_of(std::move(wrong))),
              PipelineError::type("$x: " + *message))
        << c.params;
  }
  // A default is checked like a supplied value; parameters after a refusal are not looked at.
  auto error = harness.error("accept Tensor $a\naccept Tensor $b\nnoop >> emit",
                             inputs_of(text_payload("abc"), text_payload("def")));
  EXPECT_TRUE(error.message.starts_with("$a: ")) << error.message;
  // The rendered text puts the error kind before the message; "Type error: $a:" is exactly 15
  // characters.
  EXPECT_EQ(pipeline_error_text(error).substr(0, 15), "Type error: $a:");
}

TEST(Binding, DeeplyNestedParameterTypeRefusesMismatchesWithAShortenedType) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps the whole call stack of every allocation: a deep walk costs memory with
  // the square of its depth.
  constexpr std::size_t kDepth = 2'000;
#else
  // At this depth, a walk that used one call frame per nesting level could exhaust the stack.
  constexpr std::size_t kDepth = 100'000;
#endif
  std::string annotation;
  for (std::size_t i = 0; i < kDepth; ++i) annotation += "Composite[";
  // One closing bracket per opening one: a depth of 2 would give Composite[Composite[Tensor]].
  annotation += "Tensor" + std::string(kDepth, ']');
  RunHarness harness;
  const Pipeline pipeline = harness.compile("accept " + annotation + " $c\n$c >> emit");
  // The type texts in the messages keep their first and last 500 characters.
  std::string shown;
  // "Composite[" has 10 characters, so 50 copies make up the first 500. Both depths exceed 500, so
  // the last 500 characters are all closing brackets and "Tensor" falls into the part cut out.
  for (int i = 0; i < 50; ++i) shown += "Composite[";
  shown += "..." + std::string(500, ']');
  // The bare tensor fails at the outermost level. The second input wraps it once, so the mismatch
  // moves to component 0, whose type is one level shorter but has the same shortened text.
  EXPECT_EQ(run_pipeline(pipeline, inputs_of(tensor_payload({1}, {1}))).error(),
            PipelineError::type("$c: expected " + shown + " but the supplied payload is Tensor"));
  EXPECT_EQ(
      run_pipeline(pipeline, inputs_of(Payload::composite(inputs_of(tensor_payload({1}, {1}))))).error(),
      PipelineError::type("$c: Composite component 0: expected " + shown +
                          " but the supplied payload is Tensor"));
}

// The compiled text still holds the import line, but no flow; that counts as a finished run, not
// as a deadlock.
TEST(Run, AnEmptyPipelineReturnsNoOutputs) {
  RunHarness harness;
  auto outputs = harness.run("");
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_TRUE(outputs->empty());
}

TEST(Run, OnePipelineRunsConcurrentlyWithSeparateVariables) {
  Watchdog watchdog;
  RunHarness harness;
  // $y is written by one flow and read by the other, so each result passes through a variable. If
  // runs shared their variables, threads would pick up each other's values.
  const Pipeline pipeline = harness.compile("accept Tensor $x\n$x >> scale(2) >> $y\n$y >> scale(3) >> emit");
  std::vector<std::thread> threads;
  // Sized up front with one slot per thread, so the threads write to separate elements and need no
  // lock.
  std::vector<float> results(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto outputs = run_pipeline(pipeline, inputs_of(tensor_payload({static_cast<float>(t)}, {1})));
        // A failed run adds nothing and so shows up later as too small a sum.
        if (outputs && outputs->size() == 1) results[t] += values_of(outputs->begin()->second)[0];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each round yields t * 2 * 3, added 20 times: thread 5 must reach 600. All sums are small whole
  // numbers, so exact float comparison holds.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], 20.0f * 6 * t) << t;
}

}  // namespace
}  // namespace kestrix
