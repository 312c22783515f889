#include "kestrix/pipeline/runtime/each.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/pipeline/runtime/first_error.hpp"

namespace kestrix {

std::expected<Payload, PipelineError> run_each_iteration(const ActionLookup& actions, const Step::Each& each,
                                                         const Payload& source, const Payload& loop_payload,
                                                         Scope scope, std::uint64_t index) {
  // The element borrows from the source, which outlives the iteration and its output; a module is
  // only ever handed owned copies (see run_action).
  auto element = iterate_payload_borrowed(source, index);
  if (!element) return std::unexpected(PipelineError::type(std::move(element.error())));
  ChildScope child(scope, each.variable, loop_payload, index);
  auto output = run_chain(actions, each.body, std::move(*element), Scope::child(child));
  if (!output) return std::unexpected(std::move(output.error()));
  // A chain that starts with a payload ends with one; refuse anyway rather than lose an element.
  if (!*output) {
    return std::unexpected(PipelineError::execution("An 'each' iteration ended without a stream payload"));
  }
  return std::move(**output);
}

namespace {

// Below this many outputs a loop's results are released on the calling thread.
constexpr std::size_t kParallelRelease = 4096;

// Releases the records and leaves the list empty. Releasing the outputs of many iterations
// costs about as much as making them, so it is spread over the pool like the iterations were.
void release_in_parallel(std::vector<ffi::Payload>& outputs) {
  auto body = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) Payload::adopt(outputs[i]);
  };
  if (outputs.size() < kParallelRelease) {
    body(tbb::blocked_range<std::size_t>(0, outputs.size()));
  } else {
    run_fenced_on_pool([&](PoolFence& fence) {
      auto task = fenced(fence, body);
      tbb::this_task_arena::isolate(
          [&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outputs.size()), task); });
    });
  }
  outputs.clear();
}

}  // namespace

std::expected<Payload, PipelineError> run_each_step(const ActionLookup& actions, const Step::Each& each,
                                                    Payload loop_payload, Scope scope) {
  auto axis = iteration_axis(loop_payload);
  if (!axis) return std::unexpected(PipelineError::type(std::move(axis.error())));
  const std::uint64_t count = axis->count;

  // The iteration outputs as plain records in index order, so that restacking reads them in place;
  // each slot holds an empty record until its iteration fills it, and all are released at the end.
  // An empty Data record owns no storage, so copies of it may each be released.
  // One stand-in for the input per thread of the pool (see iteration_source), made by the thread
  // that first uses it and released after the outputs, which may borrow from it.
  std::vector<std::optional<Payload>> sources(count > 0 ? static_cast<std::size_t>(worker_pool_size()) + 1 : 0);
  const ffi::Payload empty = Payload::data(Vec<std::uint8_t>()).release();
  std::vector<ffi::Payload> outputs(count, empty);
  struct ReleaseOutputs {
    std::vector<ffi::Payload>& outputs;
    ~ReleaseOutputs() {
      for (ffi::Payload& output : outputs) Payload::adopt(output);
    }
  } release_outputs{outputs};
  FirstError first_error;
  if (count > 0) {
    auto body = [&](const tbb::blocked_range<std::uint64_t>& range) {
      const auto slot = static_cast<std::size_t>(tbb::this_task_arena::current_thread_index());
      std::optional<Payload>& source = sources[std::min(slot, sources.size() - 1)];
      if (!source) source.emplace(iteration_source(loop_payload));
      for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
        if (first_error.failed()) return;
        auto output = run_each_iteration(actions, each, *source, loop_payload, scope, i);
        if (!output) {
          first_error.record(std::move(output.error()));
          return;
        }
        outputs[i] = std::move(*output).release();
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

  auto restacked = restack_payload(loop_payload, std::span<const ffi::Payload>(outputs));
  release_in_parallel(outputs);
  if (!restacked) return std::unexpected(PipelineError::type(std::move(restacked.error())));
  return std::move(*restacked);
}

}  // namespace kestrix
