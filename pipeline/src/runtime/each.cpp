#include "kestrix/pipeline/runtime/each.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <optional>
#include <vector>

#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/pipeline/runtime/first_error.hpp"
#include "kestrix/pipeline/runtime/payload_copy.hpp"

namespace kestrix {

std::expected<Payload, PipelineError> run_each_iteration(const ActionLookup& actions, const Step::Each& each,
                                                         const Payload& loop_payload, Scope scope,
                                                         std::uint64_t index) {
  auto element = iterate_payload(loop_payload, index);
  if (!element) return std::unexpected(PipelineError::type(std::move(element.error())));
  ChildScope child(scope, each.variable, payload_copy(*element));
  auto output = run_chain(actions, each.body, std::move(*element), Scope::child(child));
  if (!output) return std::unexpected(std::move(output.error()));
  // A chain that starts with a payload ends with one; refuse anyway rather than lose an element.
  if (!*output) {
    return std::unexpected(PipelineError::execution("An 'each' iteration ended without a stream payload"));
  }
  return std::move(**output);
}

std::expected<Payload, PipelineError> run_each_step(const ActionLookup& actions, const Step::Each& each,
                                                    Payload loop_payload, Scope scope) {
  auto axis = iteration_axis(loop_payload);
  if (!axis) return std::unexpected(PipelineError::type(std::move(axis.error())));
  const std::uint64_t count = axis->count;

  std::vector<std::optional<Payload>> outputs(count);
  FirstError first_error;
  if (count > 0) {
    auto body = [&](const tbb::blocked_range<std::uint64_t>& range) {
      for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
        if (first_error.failed()) return;
        auto output = run_each_iteration(actions, each, loop_payload, scope, i);
        if (!output) {
          first_error.record(std::move(output.error()));
          return;
        }
        outputs[i].emplace(std::move(*output));
      }
    };
    run_fenced_on_pool([&](PoolFence& fence) {
      auto task = fenced(fence, body);
      // Isolated: a thread waiting for this loop only takes iterations of this loop (or of loops
      // nested in it), never an unrelated flow of the wave.
      tbb::this_task_arena::isolate(
          [&] { tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count), task); });
    });
  }
  if (auto error = first_error.take()) return std::unexpected(std::move(*error));

  std::vector<ffi::Payload> results;
  results.reserve(count);
  for (const auto& output : outputs) results.push_back(output->raw());
  auto restacked = restack_payload(loop_payload, std::span<const ffi::Payload>(results));
  if (!restacked) return std::unexpected(PipelineError::type(std::move(restacked.error())));
  return std::move(*restacked);
}

}  // namespace kestrix
