#include "kestrix/pipeline/runtime/each.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <memory>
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

// The outputs of a loop's iterations as plain records in index order, so that restacking reads
// them in place. Only the iterations write them (filling them beforehand would be a serial pass
// as long as the loop), and the ranges each pool slot filled say which records hold an output.
class LoopOutputs {
 public:
  LoopOutputs(std::uint64_t count, std::size_t slots)
      : records_(std::make_unique_for_overwrite<ffi::Payload[]>(count)), count_(count), filled_(slots) {}
  LoopOutputs(const LoopOutputs&) = delete;
  LoopOutputs& operator=(const LoopOutputs&) = delete;
  // A loop that failed leaves some outputs behind; they go here, on this thread.
  ~LoopOutputs() { release_slots(0, filled_.size()); }

  ffi::Payload& operator[](std::uint64_t index) noexcept { return records_[index]; }
  // Every record, once every iteration has filled its own.
  std::span<const ffi::Payload> all() const noexcept { return {records_.get(), count_}; }
  void filled(std::size_t slot, FilledRange range) { filled_[slot].push_back(range); }

  // Releases every output. Releasing the outputs of many iterations costs about as much as making
  // them, so it is spread over the pool like the iterations were, and by the pool slot that made
  // them: an output holds a reference counted on its slot's stand-in for the input, and one
  // releasing task per slot keeps each count on one thread.
  void release() {
    if (count_ < kParallelRelease) return release_slots(0, filled_.size());
    auto body = [&](const tbb::blocked_range<std::size_t>& slots) { release_slots(slots.begin(), slots.end()); };
    run_fenced_on_pool([&](PoolFence& fence) {
      auto task = fenced(fence, body);
      tbb::this_task_arena::isolate(
          [&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, filled_.size(), 1), task); });
    });
  }

 private:
  void release_slots(std::size_t first, std::size_t end) noexcept {
    for (std::size_t slot = first; slot != end; ++slot) {
      for (const FilledRange& range : filled_[slot]) {
        for (std::uint64_t i = range.begin; i != range.end; ++i) Payload::adopt(records_[i]);
      }
      filled_[slot].clear();
    }
  }

  std::unique_ptr<ffi::Payload[]> records_;
  std::uint64_t count_;
  std::vector<std::vector<FilledRange>> filled_;
};

}  // namespace

std::expected<Payload, PipelineError> run_each_step(const ActionLookup& actions, const Step::Each& each,
                                                    Payload loop_payload, Scope scope) {
  auto axis = iteration_axis(loop_payload);
  if (!axis) return std::unexpected(PipelineError::type(std::move(axis.error())));
  const std::uint64_t count = axis->count;

  // One stand-in for the input per thread of the pool (see iteration_source), made by the thread
  // that first uses it and released after the outputs, which may borrow from it.
  std::vector<std::optional<Payload>> sources(count > 0 ? static_cast<std::size_t>(worker_pool_size()) + 1 : 0);
  LoopOutputs outputs(count, sources.size());
  FirstError first_error;
  if (count > 0) {
    auto body = [&](const tbb::blocked_range<std::uint64_t>& range) {
      const auto slot = std::min(static_cast<std::size_t>(tbb::this_task_arena::current_thread_index()),
                                 sources.size() - 1);
      std::optional<Payload>& source = sources[slot];
      if (!source) source.emplace(iteration_source(loop_payload));
      std::uint64_t i = range.begin();
      for (; i != range.end() && !first_error.failed(); ++i) {
        auto output = run_each_iteration(actions, each, *source, loop_payload, scope, i);
        if (!output) {
          first_error.record(std::move(output.error()));
          break;
        }
        outputs[i] = std::move(*output).release();
      }
      outputs.filled(slot, FilledRange{range.begin(), i});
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

  auto restacked = restack_payload(loop_payload, outputs.all());
  outputs.release();
  if (!restacked) return std::unexpected(PipelineError::type(std::move(restacked.error())));
  return std::move(*restacked);
}

}  // namespace kestrix
