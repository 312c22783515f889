// The step executor: action inputs and argument texts, taps, emission and action errors.

#include "steps.hpp"

#include <gtest/gtest.h>

#include "kestrix/parser/parse_pipeline.hpp"
#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Tags of the describe fixture's "input=" part.
constexpr const char* kData = "input=0";
constexpr const char* kTensor = "input=1";

// Runs whole pipelines through the describe fixture, which reports the argument texts it received
// and the tag of its input.
TEST(Steps, ActionInputsAndArgumentTexts) {
  RunHarness harness;
  struct Case {
    std::string flow;
    std::string expected;
  };
  // Without a stream, a tensor or image variable in first position becomes the input and leaves
  // the argument list, as in describe($x). In describe(1, $x) a literal comes first, so $x stays
  // an argument and the input is Data. With a stream, the arguments all stay texts. The text of
  // $x[0] shows the whole variable's shape [2, 3], and whole floats lose their fraction, so 2.0
  // reads 2.
  const Case cases[] = {
      {"describe >> emit", std::string("args=[] kwargs=[] ") + kData},
      {"describe($x) >> emit", std::string("args=[] kwargs=[] ") + kTensor},
      {"describe($x[0]) >> emit", std::string("args=[] kwargs=[] ") + kTensor},
      {"$x >> describe($x) >> emit", std::string("args=[<Tensor shape=[2, 3]>] kwargs=[] ") + kTensor},
      {"$x >> describe($x[0]) >> emit", std::string("args=[<Tensor shape=[2, 3]>] kwargs=[] ") + kTensor},
      {"describe(1, $x) >> emit", std::string("args=[1,<Tensor shape=[2, 3]>] kwargs=[] ") + kData},
      {"noop >> describe(k=2.0) >> emit", std::string("args=[] kwargs=[k=2] ") + kData},
      {"describe(0.5, 2.0, -3, -0.25, 1000000.5, \"s p\", true, false, k=$n, j=$s) >> emit",
       std::string("args=[0.5,2,-3,-0.25,1000000.5,s p,true,false] kwargs=[k=7,j=hi] ") + kData},
      {"describe($i, $a, $c, $n) >> emit",
       std::string("args=[<Audio 2ch, 48000Hz, 0.50s, F32>,<Payload>,7] kwargs=[] input=2")},
  };
  const std::string params =
      "accept Tensor $x\naccept Image $i\naccept Audio $a\naccept Composite $c\naccept Scalar $n\naccept "
      "StrArg $s\n";
  for (const Case& c : cases) {
    // The run consumes its inputs, so they are rebuilt for each case. They bind by position and
    // must follow the order of the accept lines above.
    std::vector<Payload> inputs;
    inputs.push_back(Payload::tensor(iota_tensor({2, 3})));
    inputs.push_back(image_payload(iota_tensor({4, 5, 3}), ColorSpace::Rgb, false));
    // 24000 samples at 48000 Hz give the 0.50s in the last expected text.
    inputs.push_back(audio_payload(iota_tensor({2, 24000}), 48000, ChannelLayout::Stereo, false));
    std::vector<Payload> items;
    items.push_back(Payload::arg("a"));
    inputs.push_back(Payload::composite(std::move(items)));
    // Supplied as raw text and converted to the declared Scalar, which describe then shows as 7.
    inputs.push_back(text_payload("7"));
    inputs.push_back(text_payload("hi"));
    EXPECT_EQ(text_of(harness.single(params + c.flow, std::move(inputs))), c.expected) << c.flow;
  }
}

// Calls arg_to_text directly on a store filled by hand, so no pipeline or fixture is involved.
TEST(Steps, ArgumentTextsOfValues) {
  LockedStore store;
  // Wraps a name as a variable reference without bracket groups.
  auto var = [](const char* name) { return SyntaxValue{SyntaxValue::Var{VarRef{name, std::nullopt, {}}}}; };
  store.variables.emplace("img", image_payload(iota_tensor({3, 4, 5}), ColorSpace::Rgb, true));
  store.variables.emplace("gray", image_payload(iota_tensor({4, 5}), ColorSpace::Grayscale, false));
  store.variables.emplace("mono", audio_payload(iota_tensor({441}), 44100, ChannelLayout::Mono, false));
  store.variables.emplace("scalar", Payload::scalar(f32_tensor({0.1f}, {})));
  store.variables.emplace("rank0", Payload::tensor(f32_tensor({1}, {})));
  store.variables.emplace("bad", Payload::data(Vec<std::uint8_t>{'a', 0xff, 'b'}));
  store.variables.emplace("err", Payload::error("x"));
  Scope root = Scope::root(store);
  // The size reads width by height whatever the memory layout: {3, 4, 5} with channels first is
  // 5x4.
  EXPECT_EQ(arg_to_text(var("img"), root), "<Image 5x4, Rgb, F32>");
  EXPECT_EQ(arg_to_text(var("gray"), root), "<Image 5x4, Grayscale, F32>");
  // 441 samples at 44100 Hz last 0.01 seconds, and a tensor of rank 1 counts as one channel.
  EXPECT_EQ(arg_to_text(var("mono"), root), "<Audio 1ch, 44100Hz, 0.01s, F32>");
  // The value is a float, so the text must be the short form 0.1, not the digits that appear when
  // 0.1f is widened to double.
  EXPECT_EQ(arg_to_text(var("scalar"), root), "0.1");
  // The payload kind decides the form: a rank 0 Tensor shows its shape, while a Scalar shows its
  // value.
  EXPECT_EQ(arg_to_text(var("rank0"), root), "<Tensor shape=[]>");
  // The byte 0xff is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as EF
  // BF BD. The literal is split because the hex escape would otherwise take in the following b as
  // another digit.
  EXPECT_EQ(arg_to_text(var("bad"), root),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(arg_to_text(var("err"), root), "<Payload>");
  // An unknown variable gives its own name as text instead of an error.
  EXPECT_EQ(arg_to_text(var("missing"), root), "$missing");
  // As a double this sum is not 0.3; the text needs all 17 digits to read back as the same number.
  EXPECT_EQ(arg_to_text(SyntaxValue{SyntaxValue::Float{0.1 + 0.2}}, root), "0.30000000000000004");
  // This is -(2^53 + 1), which a double cannot hold, so the text is right only if the integer is
  // never converted to floating point.
  EXPECT_EQ(arg_to_text(SyntaxValue{SyntaxValue::Int{-9007199254740993}}, root), "-9007199254740993");
}

TEST(Steps, EmissionAndTheSingleOutputRule) {
  RunHarness harness;
  // The stream stays active after an emit; an emit without a name stores under the empty name.
  auto outputs = harness.run("accept Tensor $x\n$x >> scale(2) >> emit(\"a\") >> scale(2) >> emit(\"b\")",
                             inputs_of(tensor_payload({1}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 2u);
  // The input 1 is doubled to 2 for "a", and the same stream is doubled again to 4 for "b".
  EXPECT_EQ(values_of(outputs->at("a")), (std::vector<float>{2}));
  EXPECT_EQ(values_of(outputs->at("b")), (std::vector<float>{4}));
  auto single = take_single_output(std::move(*outputs));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().kind, PipelineError::Kind::Execution);
  // Only the start is compared, so the test does not depend on the order in which the map lists
  // the names.
  EXPECT_TRUE(single.error().message.starts_with(
      "Expected a single emitted output, but pipeline emitted 2 outputs: ["));

  // The output name may be given as a keyword as well as by position.
  EXPECT_EQ(text_of(harness.single("describe >> emit(name=\"named\")")), "args=[] kwargs=[] input=0");
  auto unnamed = harness.run("describe >> emit");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(unnamed->contains(""));
  // An emit at the start of a flow has nothing to store and is refused.
  EXPECT_EQ(harness.error("emit").message, "Cannot emit: no active stream payload");

  OutputMap three;
  three.emplace("b", Payload::arg("1"));
  three.emplace("a", Payload::arg("2"));
  three.emplace("c", Payload::arg("3"));
  // The names are collected in the map's own iteration order, before the map is moved away, so the
  // expected text holds whatever that order is.
  std::vector<std::string> order;
  for (const auto& entry : three) order.push_back(entry.first);
  EXPECT_EQ(
      take_single_output(std::move(three)).error(),
      PipelineError::execution("Expected a single emitted output, but pipeline emitted 3 outputs: [" +
                               order[0] + ", " + order[1] + ", " + order[2] +
                               "]. Access individual outputs by name via .get(\"name\") or [\"name\"]."));
  // No output at all is also an error, with a message of its own.
  EXPECT_EQ(take_single_output(OutputMap{}).error(),
            PipelineError::execution(
                "Pipeline did not emit any outputs (ensure returning flows end with '>> emit')"));
}

TEST(Steps, ActionErrorsNameTheCallAndStopTheFlow) {
  RunHarness harness;
  // The fixture's message is wrapped with the name of the failing call, and the emit after it is
  // not reached.
  EXPECT_EQ(harness.error("noop >> fail >> emit"),
            PipelineError::execution("Action 'fail' returned error: fixture failed on purpose"));
  // Scaling {1, 2} by 2 gives {2, 4}, and 4 is the value above the limit of 3.
  EXPECT_EQ(harness.error("accept Tensor $x\n$x >> scale(2) >> fail_above(3) >> emit",
                          inputs_of(tensor_payload({1, 2}, {2}))),
            PipelineError::execution("Action 'fail_above' returned error: value 4 is above 3"));
  // describe hands on text, which scale refuses because it works on F32 data.
  EXPECT_EQ(harness.error("describe >> scale >> emit"),
            PipelineError::execution("Action 'scale' returned error: fixture needs F32 data"));
}

TEST(Steps, TapWithoutStreamAndUnknownActions) {
  LockedStore store;
  // Left empty on purpose of the case below: any call step then names an action that is not
  // loaded.
  ActionEntriesMap actions;
  std::optional<Payload> final_payload;
  std::vector<Step> steps{Step{Step::Tap{"t"}}};
  // run_steps is called directly with nullopt as the incoming stream, so the tap has no payload to
  // store.
  auto result = run_steps(actions, steps, std::nullopt, Scope::root(store), final_payload, nullptr);
  EXPECT_EQ(result.error(), PipelineError::execution("Cannot tap into '$t': no active stream payload"));

  steps = {Step{Step::Call{"nowhere", {}, {}}}};
  result = run_steps(actions, steps, std::nullopt, Scope::root(store), final_payload, nullptr);
  EXPECT_EQ(result.error(), PipelineError::execution("Action 'nowhere' is not loaded"));

  // A sub-flow that ends without a stream hands nothing on; the tap stays where it was made.
  steps = {Step{Step::VarSource{VarRef{"v", std::nullopt, {}}}}, Step{Step::Tap{"w"}}};
  // The variable source starts the stream from v, so v must be in the store before the steps run.
  store.variables.emplace("v", Payload::arg("x"));
  result = run_steps(actions, steps, std::nullopt, Scope::root(store), final_payload, nullptr);
  ASSERT_TRUE(result.has_value());
  // The stream left after the last step is handed back through final_payload, and the tap has also
  // stored it under w.
  ASSERT_TRUE(final_payload.has_value());
  EXPECT_EQ(text_of(*final_payload), "x");
  EXPECT_EQ(text_of(store.variables.at("w")), "x");
}

}  // namespace
}  // namespace kestrix
