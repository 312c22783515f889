// Each loops: iteration over tensors, images and audio, restacking in order, local taps, nested
// loops, empty loops and failing iterations.

#include "each.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/core_types/worker_pool.hpp"
#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Runs pipelines with each loops and compares what they emit with lists built here, where element
// i is i times factor. The inputs count upward from 0, so no two elements are equal and a swapped,
// lost or repeated iteration shows as a wrong value. A loop splits its input, runs the body for
// each part and restacks the results into the input's kind. The tests check that order and kind
// survive, that nested and parallel loops finish, and that an iteration which fails or cannot be
// stacked turns the whole step into an error.
std::vector<float> scaled_iota(std::uint64_t count, float factor) {
  std::vector<float> values(count);
  for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * factor;
  return values;
}

TEST(Each, TensorsKeepTheirOrder) {
  // Declared before the harness, so it is destroyed after it and still stands while the harness is
  // torn down.
  Watchdog watchdog;
  RunHarness harness;
  Payload out = harness.single("accept Tensor $x\n$x >> each($row) { scale(2) } >> emit",
                               inputs_of(Payload::tensor(iota_tensor({64, 3}))));
  EXPECT_EQ(out.tag(), PayloadTag::Tensor);
  EXPECT_EQ(shape_of(out), (std::vector<std::uint64_t>{64, 3}));
  EXPECT_EQ(values_of(out), scaled_iota(192, 2));

  // An empty body gives every element back.
  out = harness.single("accept Tensor $x\n$x >> each($row) {} >> emit",
                       inputs_of(Payload::tensor(iota_tensor({4, 3}))));
  EXPECT_EQ(values_of(out), scaled_iota(12, 1));

  // Sub-flows chain; a tap keeps the stream; the loop variable reads the iteration's element.
  out = harness.single(
      "accept Tensor $x\n$x >> each($row) { scale(2) >> $t\n scale(3) >> $u\n $row[0:2] } >> emit",
      inputs_of(Payload::tensor(iota_tensor({4, 3}))));
  EXPECT_EQ(shape_of(out), (std::vector<std::uint64_t>{4, 2}));
  // The last sub-flow gives the iteration's result, and $row still holds the element as it was
  // before the scaling: row 1 is {3, 4, 5}, so its first two values are 3 and 4.
  EXPECT_EQ(values_of(out), (std::vector<float>{0, 1, 3, 4, 6, 7, 9, 10}));
}

TEST(Each, StackingWhileRunningKeepsResultsAndMessages) {
  // Loops stack their results while they run, short ones shaped by the input's rows, long ones by
  // their first result; the results and the messages stay what restacking at the end gives.
  Watchdog watchdog;
  RunHarness harness;
  struct Case {
    std::uint64_t rows;
    int above;           // the mean that rows after the first late one exceed
    std::uint64_t late;  // the first late row: row i has mean 3i + 1
  };
  // Row 333 has mean 3 * 333 + 1 = 1000, which is not above 1000, so row 334 with 1003 is the
  // first late one; in the long loop row 1666 has 4999 and row 1667 has 5002. The three numbers
  // depend on each other and must be changed together.
  for (const Case& loop : {Case{600, 1000, 334}, Case{3000, 5000, 1667}}) {
    SCOPED_TRACE(loop.rows);
    const auto rows = [&] { return inputs_of(Payload::tensor(iota_tensor({loop.rows, 3}))); };
    Payload out = harness.single("accept Tensor $x\n$x >> each($row) { scale(2) } >> emit", rows());
    EXPECT_EQ(shape_of(out), (std::vector<std::uint64_t>{loop.rows, 3}));
    EXPECT_EQ(values_of(out), scaled_iota(3 * loop.rows, 2));
    // No result has the rows' shape.
    out = harness.single("accept Tensor $x\n$x >> each($row) { $row[1:3] } >> emit", rows());
    EXPECT_EQ(shape_of(out), (std::vector<std::uint64_t>{loop.rows, 2}));
    EXPECT_EQ(values_of(out)[2 * (loop.rows - 1) + 1], 3 * (loop.rows - 1) + 2);
    out = harness.single("accept Tensor $x\n$x >> each($e) { scale(3) } >> emit",
                         inputs_of(Payload::tensor(iota_tensor({loop.rows}))));
    EXPECT_EQ(values_of(out), scaled_iota(loop.rows, 3));

    // The late rows take the other branch.
    const auto later_rows = [&](const char* branch) {
      return harness.error(fmt::format("accept Tensor $x\n$x >> each($row) {{ if ($row.mean > {}) {{ {} }} "
                                       "else {{ noop }} }} >> emit",
                                       loop.above, branch),
                           rows());
    };
    // Every row from the late one on returns Arg, and iterations can run side by side, yet the
    // message must name the lowest of them.
    EXPECT_EQ(later_rows("describe"),
              PipelineError::type(fmt::format("Cannot restack 'each' loop: iteration {} returned Arg but the "
                                              "loop input is Tensor, so every iteration must return Tensor",
                                              loop.late)));
    // A slice of one value is still a Tensor, so the check of kinds lets it through and the shape
    // check refuses it: 1 value against the 3 of earlier rows.
    EXPECT_EQ(later_rows("$row[0:1]"),
              PipelineError::type("All tensors in stack must have identical shape and dtype"));
    // The first iteration already differs.
    EXPECT_EQ(
        harness.error(fmt::format("accept Tensor $x\n$x >> each($row) {{ if ($row.mean < {}) {{ "
                                  "describe }} else {{ noop }} }} >> emit",
                                  loop.above),
                      rows()),
        PipelineError::type("Cannot restack 'each' loop: iteration 0 returned Arg but the loop input is "
                            "Tensor, so every iteration must return Tensor"));
    // The limit falls near the end of the input: 8 * 600 / 3 = 1600, while the values run to 1799.
    // Several rows exceed it, so the checks leave open which value the message names.
    auto failed = harness.error(
        fmt::format("accept Tensor $x\n$x >> each($row) {{ fail_above({}) }} >> emit", 8 * loop.rows / 3),
        rows());
    EXPECT_EQ(failed.kind, PipelineError::Kind::Execution);
    EXPECT_TRUE(failed.message.ends_with(fmt::format(" is above {}", 8 * loop.rows / 3))) << failed.message;
  }
}

TEST(Each, ImagesAndAudio) {
  Watchdog watchdog;
  RunHarness harness;
  // A CHW image iterates its channels and comes back as the same image.
  Payload image = harness.single("accept Image $i\n$i >> each($c) { scale(2) } >> emit",
                                 inputs_of(image_payload(iota_tensor({3, 4, 5}), ColorSpace::Rgb, true)));
  ASSERT_EQ(image.tag(), PayloadTag::Image);
  EXPECT_EQ(image.raw().u.image.chw, 1);
  EXPECT_EQ(image.raw().u.image.color_space, static_cast<std::uint8_t>(ColorSpace::Rgb));
  EXPECT_EQ(values_of(image), scaled_iota(60, 2));
  // HWC iterates the channel axis as well.
  image = harness.single("accept Image $i\n$i >> each($c) { scale(2) } >> emit",
                         inputs_of(image_payload(iota_tensor({4, 5, 3}), ColorSpace::Rgb, false)));
  ASSERT_EQ(image.tag(), PayloadTag::Image);
  EXPECT_EQ(shape_of(image), (std::vector<std::uint64_t>{4, 5, 3}));
  // Channel c of this layout holds c, c + 3, c + 6 and so on, so the values come back in place
  // only if the results are stacked along the last axis again.
  EXPECT_EQ(values_of(image), scaled_iota(60, 2));

  Payload audio =
      harness.single("accept Audio $a\n$a >> each($ch) { scale(3) } >> emit",
                     inputs_of(audio_payload(iota_tensor({2, 100}), 8000, ChannelLayout::Stereo, false)));
  ASSERT_EQ(audio.tag(), PayloadTag::Audio);
  EXPECT_EQ(audio.raw().u.audio.sample_rate, 8000u);
  EXPECT_EQ(values_of(audio), scaled_iota(200, 3));
  audio = harness.single("accept Audio $a\n$a >> each($s) { scale(3) } >> emit",
                         inputs_of(audio_payload(iota_tensor({50}), 8000, ChannelLayout::Mono, false)));
  ASSERT_EQ(audio.tag(), PayloadTag::Audio);
  EXPECT_EQ(values_of(audio), scaled_iota(50, 3));
}

TEST(Each, NestedLoops) {
  Watchdog watchdog;
  RunHarness harness;
  Payload out = harness.single(
      "accept Tensor $x\n$x >> each($plane) { each($row) { each($e) { scale(2) } >> scale(1, 1) } } >> emit",
      inputs_of(Payload::tensor(iota_tensor({3, 4, 5}))));
  EXPECT_EQ(shape_of(out), (std::vector<std::uint64_t>{3, 4, 5}));
  std::vector<float> expected = scaled_iota(60, 2);
  // scale(1, 1) follows the innermost loop and adds 1 once to each value of the row: element 7
  // becomes 14, then 15.
  for (float& value : expected) value += 1;
  EXPECT_EQ(values_of(out), expected);
}

TEST(Each, IterationsRunInParallel) {
  if (worker_pool_size() < 4) GTEST_SKIP() << "needs four workers";
  Watchdog watchdog;
  RunHarness harness;
  // The tensor has exactly four rows to match barrier(4), and the check above asks for at least
  // four workers, enough for one per iteration.
  Payload out = harness.single("accept Tensor $x\n$x >> each($v) { barrier(4) >> scale(2) } >> emit",
                               inputs_of(Payload::tensor(iota_tensor({4, 2}))));
  EXPECT_EQ(values_of(out), scaled_iota(8, 2));
}

TEST(Each, LoopsInsideParallelFlows) {
  Watchdog watchdog;
  RunHarness harness;
  std::string pipeline = "accept Tensor $x\n";
  // Each flow scales by its own index, so a result that ends up in another flow's output shows as
  // a wrong factor; output o0 is all zeros.
  for (int i = 0; i < 8; ++i)
    pipeline += fmt::format("$x >> each($r) {{ each($e) {{ scale({}) }} }} >> emit(\"o{}\")\n", i, i);
  auto outputs = harness.run(pipeline, inputs_of(Payload::tensor(iota_tensor({16, 16}))));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(values_of(outputs->at(fmt::format("o{}", i))), scaled_iota(256, static_cast<float>(i)));
}

TEST(Each, Failures) {
  Watchdog watchdog;
  RunHarness harness;
  // Shape {0, 3} is a tensor with no rows: there is nothing to run the body on, and the step fails
  // instead of emitting an empty tensor.
  EXPECT_EQ(harness.error("accept Tensor $x\n$x >> each($v) { scale(2) } >> emit",
                          inputs_of(Payload::tensor(iota_tensor({0, 3})))),
            PipelineError::type("Cannot restack an 'each' loop that produced no iterations"));
  EXPECT_EQ(harness.error("each($v) { noop } >> emit"),
            PipelineError::execution("Loop 'each' requires an input tensor"));
  // Here a stream exists but cannot be iterated, so the error is of kind Type, where the missing
  // stream above gives Execution; the wording is left open.
  auto not_iterable = harness.error("noop >> each($v) { noop } >> emit");
  EXPECT_EQ(not_iterable.kind, PipelineError::Kind::Type);
  EXPECT_FALSE(not_iterable.message.empty());

  // Some iterations fail: the step fails with one of their errors and nothing is emitted.
  auto failed = harness.error("accept Tensor $x\n$x >> each($v) { fail_above(5) } >> emit",
                              inputs_of(Payload::tensor(iota_tensor({4, 3}))));
  EXPECT_EQ(failed.kind, PipelineError::Kind::Execution);
  // Rows 2 and 3 hold 6 to 11, so both exceed 5 and either may be the one reported; only the text
  // around the value is fixed.
  EXPECT_TRUE(failed.message.starts_with("Action 'fail_above' returned error: value ")) << failed.message;
  EXPECT_TRUE(failed.message.ends_with(" is above 5")) << failed.message;

  // A body that changes the kind cannot be restacked.
  auto mixed = harness.error("accept Tensor $x\n$x >> each($v) { describe } >> emit",
                             inputs_of(Payload::tensor(iota_tensor({2, 3}))));
  EXPECT_EQ(mixed.kind, PipelineError::Kind::Type);
}

}  // namespace
}  // namespace kestrix
