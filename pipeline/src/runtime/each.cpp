#include "each.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "first_error.hpp"
#include "kestrix/core_types/each_loop.hpp"
#include "kestrix/core_types/loop_stack.hpp"
#include "kestrix/core_types/worker_pool.hpp"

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

// From this many iterations on, a Tensor loop's results are stacked while it runs (see LoopStack).
// Iteration 0 then runs alone first to shape the stack, which delays a loop this long by a
// fraction of a percent.
constexpr std::uint64_t kStackWhileRunning = 1024;

// The index range of iterations that one task ran to the end.
struct FilledRange {
  std::uint64_t begin;
  std::uint64_t end;
};

// One stand-in for the loop's input per thread of the pool (see iteration_source), made by the
// thread that first uses it, so that the elements each thread borrows count on its own stand-in.
// They must outlive the outputs, which may borrow from them.
class IterationSources {
 public:
  explicit IterationSources(const Payload& loop_payload)
      : loop_payload_(loop_payload), sources_(worker_pool().slots()) {}

  std::size_t slots() const noexcept { return sources_.size(); }

  // The calling thread's slot (see WorkerPool::this_thread_slot).
  std::size_t this_thread_slot() const noexcept { return worker_pool().this_thread_slot(); }

  const Payload& source(std::size_t slot) {
    if (!sources_[slot]) sources_[slot].emplace(iteration_source(loop_payload_));
    return *sources_[slot];
  }

 private:
  const Payload& loop_payload_;
  std::vector<std::optional<Payload>> sources_;
};

// What every iteration of one loop shares.
struct Loop {
  const ActionLookup& actions;
  const Step::Each& each;
  const Payload& payload;
  Scope scope;
  std::uint64_t count;
};

// Runs iterations [begin, loop.count) on the pool. Each output goes to `outputs.keep(slot, index,
// output)` on the thread that made it, and each task's range, up to its first failure, to
// `outputs.ran(slot, range)`. An exception (memory running out) ends the loop: the range's outputs
// are then given to `outputs.discard(range)` instead, on the same thread.
template <class Outputs>
void run_iterations(const Loop& loop, std::uint64_t begin, IterationSources& sources, Outputs& outputs,
                    FirstError& first_error) {
  if (begin == loop.count) return;
  // The thread that starts the loop works on nothing else (but loops it starts itself) until the
  // loop ends, never on an unrelated flow of the wave.
  worker_pool().for_each_range(
      loop.count - begin, 1, [&](std::uint64_t first, std::uint64_t end, std::size_t slot) {
        const Payload& source = sources.source(slot);
        std::uint64_t i = begin + first;
        try {
          for (; i != begin + end && !first_error.failed(); ++i) {
            auto output = run_each_iteration(loop.actions, loop.each, source, loop.payload, loop.scope, i);
            if (!output) {
              first_error.record(std::move(output.error()));
              break;
            }
            outputs.keep(slot, i, std::move(*output));
          }
          outputs.ran(slot, FilledRange{begin + first, i});
        } catch (...) {
          outputs.discard(FilledRange{begin + first, i});
          throw;
        }
      });
}

// The outputs of a loop's iterations as plain records in index order, so that restacking reads
// them in place. Only the iterations write them (filling them beforehand would be a serial pass
// as long as the loop), and the ranges each pool slot filled say which records hold an output.
// Given a stack (see place_into), an output the stack takes is copied into it and released at once
// by the thread that made it, so that the caller neither copies nor releases it after the loop;
// only the outputs the stack refuses are kept.
class LoopOutputs {
 public:
  LoopOutputs(std::uint64_t count, std::size_t slots)
      : records_(std::make_unique_for_overwrite<ffi::Payload[]>(count)), count_(count), filled_(slots) {}
  LoopOutputs(const LoopOutputs&) = delete;
  LoopOutputs& operator=(const LoopOutputs&) = delete;
  // A loop that failed leaves some outputs behind; they go here, on this thread.
  ~LoopOutputs() { release_slots(0, filled_.size()); }

  // Before any output is kept.
  void place_into(LoopStack& stack) {
    stack_ = &stack;
    placed_ = std::make_unique_for_overwrite<bool[]>(count_);
  }

  void keep(std::size_t, std::uint64_t index, Payload output) {
    if (stack_ != nullptr) {
      placed_[index] = stack_->place(index, output.raw());
      if (placed_[index]) return;
    }
    records_[index] = std::move(output).release();
  }
  void ran(std::size_t slot, FilledRange range) { filled_[slot].push_back(range); }
  void discard(FilledRange range) noexcept {
    for (std::uint64_t i = range.begin; i != range.end; ++i) release_record(i);
  }
  // Every record, once every iteration has filled its own and none was placed.
  std::span<const ffi::Payload> all() const noexcept { return {records_.get(), count_}; }

  // How many outputs the stack took, once every iteration has filled its own.
  std::uint64_t placed_count() const noexcept {
    if (stack_ == nullptr) return 0;
    return static_cast<std::uint64_t>(std::count(placed_.get(), placed_.get() + count_, true));
  }
  // The outputs the stack refused, in index order.
  std::vector<UnplacedResult> unplaced() const {
    std::vector<UnplacedResult> kept;
    for (std::uint64_t i = 0; i != count_; ++i) {
      if (!placed(i)) kept.push_back(UnplacedResult{i, &records_[i]});
    }
    return kept;
  }

  // Releases every output. Releasing the outputs of many iterations costs about as much as making
  // them, so it is spread over the pool like the iterations were, and by the pool slot that made
  // them: an output holds a reference counted on its slot's stand-in for the input, and one
  // releasing task per slot keeps each count on one thread.
  void release() {
    if (count_ < kParallelRelease) return release_slots(0, filled_.size());
    parallel_for(filled_.size(), 1,
                 [&](std::uint64_t first, std::uint64_t end) { release_slots(first, end); });
  }

 private:
  bool placed(std::uint64_t index) const noexcept { return stack_ != nullptr && placed_[index]; }
  void release_record(std::uint64_t index) noexcept {
    if (!placed(index)) Payload::adopt(records_[index]);
  }
  void release_slots(std::size_t first, std::size_t end) noexcept {
    for (std::size_t slot = first; slot != end; ++slot) {
      for (const FilledRange& range : filled_[slot]) {
        for (std::uint64_t i = range.begin; i != range.end; ++i) release_record(i);
      }
      filled_[slot].clear();
    }
  }

  std::unique_ptr<ffi::Payload[]> records_;
  std::uint64_t count_;
  std::vector<std::vector<FilledRange>> filled_;
  LoopStack* stack_ = nullptr;
  std::unique_ptr<bool[]> placed_;  // by index, with a stack
};

// The outputs of a loop whose results are stacked while it runs: an output the stack takes is
// released at once by the thread that made it; one it refuses is kept, by slot, for the message.
class StackedOutputs {
 public:
  StackedOutputs(LoopStack& stack, std::size_t slots) : stack_(stack), refused_(slots) {}
  StackedOutputs(const StackedOutputs&) = delete;
  StackedOutputs& operator=(const StackedOutputs&) = delete;
  ~StackedOutputs() {
    for (auto& slot : refused_) {
      for (const Refused& refused : slot) Payload::adopt(refused.record);
    }
  }

  void keep(std::size_t slot, std::uint64_t index, Payload output) {
    if (stack_.place(index, output.raw())) return;
    // Room first, then the hand-over, so that an output is never lost for want of memory.
    std::vector<Refused>& refused = refused_[slot];
    refused.push_back(Refused{index, Payload::data(Vec<std::uint8_t>()).release()});
    refused.back().record = std::move(output).release();
  }
  void ran(std::size_t, FilledRange) {}
  void discard(FilledRange) noexcept {}  // every output kept is in refused_

  bool all_placed() const noexcept {
    return std::all_of(refused_.begin(), refused_.end(), [](const auto& slot) { return slot.empty(); });
  }
  std::vector<UnplacedResult> refused() const {
    std::vector<UnplacedResult> all;
    for (const auto& slot : refused_) {
      for (const Refused& refused : slot) all.push_back(UnplacedResult{refused.index, &refused.record});
    }
    return all;
  }

 private:
  struct Refused {
    std::uint64_t index;
    ffi::Payload record;
  };

  LoopStack& stack_;
  std::vector<std::vector<Refused>> refused_;
};

// Restacks the loop's outputs, every one of them kept, and releases them.
std::expected<Payload, PipelineError> restack_kept(const Loop& loop, LoopOutputs& outputs) {
  auto restacked = restack_payload(loop.payload, outputs.all());
  outputs.release();
  if (!restacked) return std::unexpected(PipelineError::type(std::move(restacked.error())));
  return std::move(*restacked);
}

// Runs the iterations from `begin` on, keeping every output, and restacks them at the end.
std::expected<Payload, PipelineError> restack_at_end(const Loop& loop, std::uint64_t begin,
                                                     IterationSources& sources, LoopOutputs& outputs) {
  FirstError first_error;
  run_iterations(loop, begin, sources, outputs, first_error);
  if (auto error = first_error.take()) return std::unexpected(std::move(*error));
  return restack_kept(loop, outputs);
}

// A loop too short to run iteration 0 alone first: its stack is shaped like the input's rows,
// which most bodies keep. When no output fits that shape, the outputs are restacked at the end
// as they are; when only some do, the loop fails with restacking's message, a row of the input
// standing in for the outputs the stack took.
std::expected<Payload, PipelineError> run_short_loop(const Loop& loop, IterationSources& sources) {
  LoopOutputs outputs(loop.count, sources.slots());
  if (loop.count == 0 || unwrap_payload_ref(loop.payload.raw()).tag != ffi::FFI_PAYLOAD_TENSOR) {
    return restack_at_end(loop, 0, sources, outputs);
  }
  auto row = iterate_payload_borrowed(loop.payload, 0);
  auto stack = row ? LoopStack::shaped_by(loop.payload, row->raw(), loop.count) : std::nullopt;
  if (!stack) return restack_at_end(loop, 0, sources, outputs);
  outputs.place_into(*stack);
  FirstError first_error;
  run_iterations(loop, 0, sources, outputs, first_error);
  if (auto error = first_error.take()) return std::unexpected(std::move(*error));
  const std::uint64_t placed = outputs.placed_count();
  if (placed == loop.count) return std::move(*stack).take();
  if (placed == 0) return restack_kept(loop, outputs);
  return std::unexpected(PipelineError::type(stack->refusal(loop.payload, row->raw(), outputs.unplaced())));
}

}  // namespace

std::expected<Payload, PipelineError> run_each_step(const ActionLookup& actions, const Step::Each& each,
                                                    Payload loop_payload, Scope scope) {
  auto axis = iteration_axis(loop_payload);
  if (!axis) return std::unexpected(PipelineError::type(std::move(axis.error())));
  const Loop loop{actions, each, loop_payload, scope, axis->count};
  IterationSources sources(loop_payload);
  if (loop.count < kStackWhileRunning) return run_short_loop(loop, sources);

  const std::size_t slot = sources.this_thread_slot();
  auto first = run_each_iteration(actions, each, sources.source(slot), loop_payload, scope, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  auto stack = LoopStack::shaped_by(loop_payload, first->raw(), loop.count);
  if (!stack || !stack->place(0, first->raw())) {
    LoopOutputs outputs(loop.count, sources.slots());
    // In this order: keeping cannot fail, and the record is only released once it is kept.
    outputs.ran(slot, FilledRange{0, 1});
    outputs.keep(slot, 0, std::move(*first));
    return restack_at_end(loop, 1, sources, outputs);
  }
  FirstError first_error;
  StackedOutputs outputs(*stack, sources.slots());
  run_iterations(loop, 1, sources, outputs, first_error);
  if (auto error = first_error.take()) return std::unexpected(std::move(*error));
  if (!outputs.all_placed()) {
    return std::unexpected(
        PipelineError::type(stack->refusal(loop_payload, first->raw(), outputs.refused())));
  }
  return std::move(*stack).take();
}

}  // namespace kestrix
