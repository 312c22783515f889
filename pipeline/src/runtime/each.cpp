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

// The index range of outputs that one task filled.
struct FilledRange {
  std::uint64_t begin;
  std::uint64_t end;
};

// Releases the records and leaves the list empty. Releasing the outputs of many iterations
// costs about as much as making them, so it is spread over the pool like the iterations were,
// and by the pool slot that made them: an output holds a reference counted on its slot's
// stand-in for the input, and one releasing task per slot keeps each count on one thread.
void release_by_slot(std::vector<ffi::Payload>& outputs,
                     const std::vector<std::vector<FilledRange>>& filled) {
  if (outputs.size() < kParallelRelease) {
    for (ffi::Payload& output : outputs) Payload::adopt(output);
  } else {
    auto body = [&](const tbb::blocked_range<std::size_t>& slots) {
      for (std::size_t slot = slots.begin(); slot != slots.end(); ++slot) {
        for (const FilledRange& range : filled[slot]) {
          for (std::uint64_t i = range.begin; i != range.end; ++i) Payload::adopt(outputs[i]);
        }
      }
    };
    run_fenced_on_pool([&](PoolFence& fence) {
      auto task = fenced(fence, body);
      tbb::this_task_arena::isolate(
          [&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, filled.size(), 1), task); });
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
  std::vector<std::vector<FilledRange>> filled(sources.size());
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
      const auto slot = std::min(static_cast<std::size_t>(tbb::this_task_arena::current_thread_index()),
                                 sources.size() - 1);
      std::optional<Payload>& source = sources[slot];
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
      // Only after the whole range: an error above leaves the release to ReleaseOutputs.
      filled[slot].push_back(FilledRange{range.begin(), range.end()});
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
  release_by_slot(outputs, filled);
  if (!restacked) return std::unexpected(PipelineError::type(std::move(restacked.error())));
  return std::move(*restacked);
}

}  // namespace kestrix
