// The wave scheduler: which flows are ready, parallel flows, flows waiting for taps, deadlocks and
// failures that leave no outputs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "run_support.hpp"
#include "scheduler.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

TEST(FlowSets, AFlowIsReadyWhenEveryNameItReadsExistsAndWavesKeepProgramOrder) {
  Watchdog watchdog;
  RunHarness harness;
  // The actions come from a compiled pipeline; the flows are parsed only, since compiling refuses
  // two emits of one name, which is what shows the order here.
  Pipeline pipeline = harness.compile("scale(1) >> describe >> emit\n");
  auto program = parse_pipeline(
      "$a >> scale(1) >> emit(\"ready\")\n"
      "describe >> emit(\"ready\")\n"
      "$b >> scale(3) >> emit(\"waiting\")\n"
      "$a >> describe($c) >> emit(\"waiting\")\n"
      "$a >> scale(5) >> $b >> $c\n");
  ASSERT_TRUE(program.has_value());
  // $a is in the store from the start; the fifth flow taps $b and $c. The first wave is the flows
  // reading $a or nothing (0, 1 and 4); the second the flows reading $b, and $a with $c (2 and 3),
  // which would fail on the missing $c had it started early. Within a wave outputs are added in
  // program order, so of two emits of one name the later flow's stays.
  VariableStore store;
  store.emplace("a", tensor_payload({1}, {1}));
  auto outputs = run_flows(PipelineActions(pipeline.actions), program->flows, std::move(store));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_EQ(text_of(outputs->at("ready")), "args=[] kwargs=[] input=0");
  EXPECT_EQ(text_of(outputs->at("waiting")), "args=[<Tensor shape=[1]>] kwargs=[] input=1");
}

TEST(Waves, FlowsOfOneWaveRunInParallel) {
  if (worker_pool_size() < 3) GTEST_SKIP() << "needs three workers";
  Watchdog watchdog;
  RunHarness harness;
  // Each flow waits inside the action until all three are there: only parallel flows get through.
  auto outputs = harness.run(
      "accept Tensor $x\n"
      "$x >> barrier(3) >> scale(1) >> emit(\"a\")\n"
      "$x >> barrier(3) >> scale(2) >> emit(\"b\")\n"
      "$x >> barrier(3) >> scale(3) >> emit(\"c\")\n",
      inputs_of(tensor_payload({1}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_EQ(values_of(outputs->at("a")), (std::vector<float>{1}));
  EXPECT_EQ(values_of(outputs->at("b")), (std::vector<float>{2}));
  EXPECT_EQ(values_of(outputs->at("c")), (std::vector<float>{3}));
}

TEST(Waves, ATapMakesItsReadersWait) {
  Watchdog watchdog;
  RunHarness harness;
  // The readers come first in the text and the writer is slow; they still see its value.
  auto outputs = harness.run(
      "accept Tensor $x\n"
      "$z >> scale(5) >> emit(\"z\")\n"
      "$y >> scale(3) >> $z\n"
      "$x >> sleep(50) >> scale(2) >> $y\n"
      "$x >> scale(7) >> emit(\"x\")\n",
      inputs_of(tensor_payload({1}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_EQ(values_of(outputs->at("z")), (std::vector<float>{30}));
  EXPECT_EQ(values_of(outputs->at("x")), (std::vector<float>{7}));
}

TEST(Waves, Deadlocks) {
  Watchdog watchdog;
  RunHarness harness;
  EXPECT_EQ(harness.error("$nope >> emit"), PipelineError::execution(kDeadlock));
  EXPECT_EQ(harness.error("$a >> noop >> $b\n$b >> noop >> $a"), PipelineError::execution(kDeadlock));
  EXPECT_EQ(harness.error("noop >> $b >> describe($b) >> emit"), PipelineError::execution(kDeadlock));
  EXPECT_EQ(pipeline_error_text(harness.error("$nope >> emit")),
            std::string("Execution error: ") + kDeadlock);
  // Variables of an each body's taps never reach the store.
  EXPECT_EQ(
      harness.error("accept Tensor $x\n$x >> each($v) { scale(2) >> $t } >> emit(\"a\")\n$t >> emit(\"b\")",
                    inputs_of(tensor_payload({1, 2}, {2}))),
      PipelineError::execution(kDeadlock));
}

TEST(Waves, AFailingFlowLeavesNoOutputs) {
  Watchdog watchdog;
  RunHarness harness;
  EXPECT_EQ(harness.error("noop >> emit(\"ok\")\nnoop >> sleep(20) >> fail >> emit(\"bad\")"),
            PipelineError::execution("Action 'fail' returned error: fixture failed on purpose"));
  // Later waves do not start after a failure.
  EXPECT_EQ(harness.error("noop >> fail >> $a\n$a >> noop >> emit"),
            PipelineError::execution("Action 'fail' returned error: fixture failed on purpose"));
}

TEST(Waves, ManyFlowsAndLongChains) {
  Watchdog watchdog;
  RunHarness harness;
  std::string wide = "accept Tensor $x\n";
  for (int i = 0; i < 200; ++i) wide += fmt::format("$x >> scale({}) >> emit(\"o{}\")\n", i, i);
  auto outputs = harness.run(wide, inputs_of(tensor_payload({1}, {1})));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(values_of(outputs->at(fmt::format("o{}", i)))[0], static_cast<float>(i));

  std::string chain = "accept Tensor $v0\n";
  for (int i = 0; i < 100; ++i) chain += fmt::format("$v{} >> scale(1, 1) >> $v{}\n", i, i + 1);
  chain += "$v100 >> emit";
  EXPECT_EQ(values_of(harness.single(chain, inputs_of(tensor_payload({0}, {1})))), (std::vector<float>{100}));
}

}  // namespace
}  // namespace kestrix
