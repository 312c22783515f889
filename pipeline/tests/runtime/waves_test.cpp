// The wave scheduler: the plans' readiness, parallel flows, flows waiting for taps, deadlocks and
// failures that leave no outputs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/runtime/scheduler.hpp"
#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

TEST(FlowSets, PartitionKeepsOrder) {
  auto program = parse_pipeline("$a >> f\ng\n$b >> f\n$a >> h($c)\n");
  ASSERT_TRUE(program.has_value());
  VariableStore store;
  store.emplace("a", Payload::arg("1"));
  auto parts = partition_ready_plans(build_flow_plans(program->flows), store);
  ASSERT_EQ(parts.ready.size(), 2u);
  EXPECT_EQ(parts.ready[0].flow, &program->flows[0]);
  EXPECT_EQ(parts.ready[1].flow, &program->flows[1]);
  ASSERT_EQ(parts.pending.size(), 2u);
  EXPECT_EQ(parts.pending[0].flow, &program->flows[2]);
  EXPECT_EQ(parts.pending[1].flow, &program->flows[3]);
}

TEST(Waves, FlowsOfOneWaveRunInParallel) {
  if (worker_pool_size() < 3) GTEST_SKIP() << "needs three workers";
  Watchdog watchdog(std::chrono::seconds(60));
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
