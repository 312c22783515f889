// Stacking a long loop's results while it runs gives exactly what restacking them at the end
// gives: the same tensor, or the same message.

#include "kestrix/core_types/loop_stack.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "payload_model_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Sends the same results through two routes and compares the outcome. elements_of cuts an input
// into its elements, which serve as the loop's results, and a case may then change some of them.
// stack_as_a_loop_does places them one by one into a LoopStack, while restack_payload gets the
// whole list and supplies the expected answer. Both routes must agree on the tensor or on the
// error text. The second test checks which inputs and first results LoopStack::shaped_by turns
// down.
std::vector<Payload> elements_of(const Payload& input) {
  std::vector<Payload> elements;
  const std::uint64_t count = iteration_axis(input.raw()).value().count;
  for (std::uint64_t i = 0; i < count; ++i) elements.push_back(iterate_payload(input.raw(), i).value());
  return elements;
}

// What a long loop makes of these results: nothing when they cannot shape a stack; else the
// results are placed from several threads at once, and give the stacked payload or the refusal.
std::optional<std::expected<Payload, std::string>> stack_as_a_loop_does(const Payload& input,
                                                                        const std::vector<Payload>& results) {
  // The stack is shaped from the input, the first result and the count alone, so results must hold
  // at least one entry.
  auto stack = LoopStack::shaped_by(input.raw(), results[0].raw(), results.size());
  // Result 0 is placed before a thread starts, which is why the threads begin at index 1.
  if (!stack || !stack->place(0, results[0].raw())) return std::nullopt;
  constexpr std::size_t kThreads = 4;
  // Each thread appends to its own list, so the refusals need no lock. The stored pointers lead
  // into results, which outlives them.
  std::vector<std::vector<UnplacedResult>> refused(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes every fourth index from 1 + t. With 6 results, thread 0 takes 1 and 5, and
      // threads 1, 2 and 3 take 2, 3 and 4, so no index is placed twice.
      for (std::size_t i = 1 + t; i < results.size(); i += kThreads) {
        if (!stack->place(i, results[i].raw())) refused[t].push_back(UnplacedResult{i, &results[i].raw()});
      }
    });
  }
  // The lists and the stack may be read only after the joins, when no thread writes to them.
  for (auto& thread : threads) thread.join();
  std::vector<UnplacedResult> unplaced;
  // Lists are joined in thread order, not index order. If 2 and 5 are refused, 5 comes first
  // because it belongs to thread 0, so the refusal text is also tested with unsorted input.
  for (const auto& list : refused) unplaced.insert(unplaced.end(), list.begin(), list.end());
  if (unplaced.empty()) return std::move(*stack).take();
  return std::unexpected(stack->refusal(input.raw(), results[0].raw(), unplaced));
}

// Only for payloads backed by a tensor, as the result of payload_tensor is dereferenced unchecked.
std::vector<std::uint64_t> shape_of_payload(const Payload& payload) {
  return to_vector(tensor_shape(*payload_tensor(payload.raw())));
}

TEST(LoopStack, GivesWhatRestackingAtTheEndGives) {
  struct Case {
    const char* name;
    // Inputs are built by a function so that their allocations start after the live count is
    // taken.
    std::function<Payload()> input;
    // The loop's results, made from the input's elements.
    std::function<void(std::vector<Payload>&)> change;
  };
  auto unchanged = [](std::vector<Payload>&) {};
  auto rows = [] { return tensor_payload({6, 4}); };
  auto wrapped_rows = [] { return with_args(tensor_payload({6, 5}), {"a"}); };
  auto samples = [] { return Payload::tensor(counting({7}, DType::F32)); };
  auto empty_rows = [] { return tensor_payload({3, 0}); };
  auto planes = [] { return tensor_payload({6, 3, 2}); };
  auto float_rows = [] { return Payload::tensor(f32({1, 2, 3, 4, 5, 6}, {3, 2})); };
  // Replaces [3, 2] elements by views of the same shape over [2, 3] elements. Their U8 strides are
  // [1, 3] instead of the packed [2, 1], so the bytes cannot be taken over in one run.
  auto transposed = [](std::vector<Payload>& results) {
    const Payload wide = tensor_payload({6, 2, 3});
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto element = iterate_payload(wide.raw(), i).value();
      results[i] = Payload::tensor(tensor_transpose(*payload_tensor(element.raw()), 0, 1).value());
    }
  };
  auto at = [](std::size_t index, std::function<Payload()> make) {
    // Captures by value, since index and make are gone once at has returned.
    return [=](std::vector<Payload>& results) { results[index] = make(); };
  };
  // The image, like the matrix below, holds four U8 elements, as many as a row does. A check of
  // the byte count would let both through; only the variant or the rank tells them apart.
  auto image = [] { return image_payload({2, 2}, ColorSpace::Grayscale, false); };
  auto float_row = [] { return Payload::tensor(counting({4}, DType::F32)); };
  auto matrix = [] { return tensor_payload({1, 4}); };
  auto short_row = [] { return tensor_payload({3}); };
  auto overrun = [] {
    auto base = f32({1, 2}, {2});
    // Two floats fill 8 bytes. Starting at byte 4, the second element would lie at bytes 8 to 11,
    // past the end, although the shape [2] matches the other rows.
    return Payload::tensor(view_of(base.raw(), 4, {2}, {4}));
  };
  const Case cases[] = {
      {"rows", rows, unchanged},
      {"rows of a tensor inside WithArgs", wrapped_rows, unchanged},
      {"scalars", samples, unchanged},
      {"empty rows", empty_rows, unchanged},
      {"strided views", planes, transposed},
      {"another variant", rows, at(3, image)},
      {"another element type", rows, at(2, float_row)},
      {"another rank", rows, at(4, matrix)},
      {"another shape", rows, at(5, short_row)},
      {"every variant before any rank", rows,
       [=](std::vector<Payload>& results) {
         // Two results are wrong in different ways, and the lower index has the wrong rank. The
         // messages agree only if both routes report the same one of the two faults.
         at(2, matrix)(results);
         at(5, [] { return bytes_payload("x"); })(results);
       }},
      {"a view past the end of its buffer", float_rows, at(2, overrun)},
  };
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Payload input = c.input();
    std::vector<Payload> results = elements_of(input);
    c.change(results);
    auto expected = restack_payload(input.raw(), std::span<const Payload>(results));
    auto stacked = stack_as_a_loop_does(input, results);
    // No case changes result 0 to another variant, type or shape, so the stack must accept it. An
    // empty answer here would leave nothing to compare.
    ASSERT_TRUE(stacked.has_value());
    // Must stop the test on a mismatch, because the lines below read the error or the value of
    // both sides.
    ASSERT_EQ(stacked->has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(stacked->error(), expected.error());
      continue;
    }
    EXPECT_EQ(stacked->value().raw().tag, expected->raw().tag);
    EXPECT_EQ(tensor_dtype(*payload_tensor(stacked->value().raw())),
              tensor_dtype(*payload_tensor(expected->raw())));
    EXPECT_EQ(shape_of_payload(stacked->value()), shape_of_payload(*expected));
    EXPECT_EQ(to_vector(tensor_strides(*payload_tensor(stacked->value().raw()))),
              to_vector(tensor_strides(*payload_tensor(expected->raw()))));
    EXPECT_EQ(values_of<std::uint8_t>(*payload_tensor(stacked->value().raw())),
              values_of<std::uint8_t>(*payload_tensor(expected->raw())));
  }
  // Inputs, results and both outputs end with each round, including the refused ones, so the count
  // must be back where it was.
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(LoopStack, LeavesOtherLoopsToRestackingAtTheEnd) {
  const Payload rows = tensor_payload({4, 3});
  const Payload image = image_payload({3, 4, 5}, ColorSpace::Rgb, true);
  const Payload plane = image_payload({4, 5}, ColorSpace::Grayscale, false);
  const Payload audio = audio_payload({8}, ChannelLayout::Mono, false);
  const Payload sample = scalar_payload(1);
  EXPECT_FALSE(LoopStack::shaped_by(image.raw(), plane.raw(), 3).has_value()) << "an image loop";
  EXPECT_FALSE(LoopStack::shaped_by(audio.raw(), sample.raw(), 8).has_value()) << "an audio loop";
  EXPECT_FALSE(LoopStack::shaped_by(rows.raw(), plane.raw(), 4).has_value())
      << "a first result of another variant";
  // The whole [4, 3] tensor has rank 2, while an element of it has rank 1.
  EXPECT_FALSE(LoopStack::shaped_by(rows.raw(), rows.raw(), 4).has_value())
      << "a first result of another rank";
  // The counterpart to the refusals: a real element of the same input is accepted.
  EXPECT_TRUE(LoopStack::shaped_by(rows.raw(), iterate_payload(rows.raw(), 0).value().raw(), 4).has_value());
}

}  // namespace
}  // namespace kestrix
