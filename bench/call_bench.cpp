// The engine's cost of one action call and of an 'each' loop's data side.
//
// RunActionNoop: run_action on a fixture action whose shapecheck answers Ready with an
// unconstrained contract and whose process hands the input back; the input is a one-element
// tensor, and each call's output is the next call's input, so the time is the engine's
// overhead plus two trivial module calls. On all threads each thread calls on its own tensor;
// the time is per call over all threads. goal_ratio is the figure over its goal (1 or less meets
// it): 200 ns on one thread, and on all threads the one-thread time of this same run over six.
// RunActionWithArgument adds one positional
// argument (a WithArgs layer copied and peeled on every call).
// RunActionComposite/Tensors/N: the same with a Composite of N one-element tensors, handed back and checked
// whole on every call; RunActionComposite/Lists/N with each of its tensors in a list of its own, so
// that the answer's check meets N + 1 lists, each entered once.
//
// IterateRestack: every element of a [100000, 16] F32 tensor taken as a view with
// iterate_payload, then restack_payload; reported per element.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/each_loop.hpp"

namespace {

using namespace kestrix;

struct NoopAction {
  NoopAction() {
    void* module = dlopen(KESTRIX_FIXTURE_ACTION_NOOP, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load the fixture action: %s\n", dlerror());
      std::abort();
    }
    entries.name = "noop";
    entries.shapecheck = reinterpret_cast<ffi::kx_shapecheck_fn>(dlsym(module, "shapecheck"));
    entries.process = reinterpret_cast<ffi::kx_process_fn>(dlsym(module, "process"));
  }
  ActionEntries entries;
};

const ActionEntries& noop_action() {
  static NoopAction action;
  return action.entries;
}

Payload one_element_tensor() {
  const float value = 1.0f;
  return Payload::tensor(tensor_from_slice(std::span<const float>(&value, 1), Vec<std::uint64_t>{1}).value());
}

void per_call_counter(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Seconds per call over `goal_seconds`; on several threads every thread reports its own share of
// the calls, and the figures are averaged.
void goal_ratio(benchmark::State& state, double seconds_per_call, double goal_seconds) {
  state.counters["goal_ratio"] =
      benchmark::Counter(seconds_per_call / goal_seconds, benchmark::Counter::kAvgThreads);
}

// Seconds per call of the latest one-thread RunActionNoop run, the baseline of the threaded one.
std::atomic<double> noop_call_one_thread{0};

void RunActionNoop(benchmark::State& state) {
  const ActionEntries& action = noop_action();
  Payload payload = one_element_tensor();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    payload = run_action(action, std::move(payload));
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (payload.tag() != PayloadTag::Tensor)
    state.SkipWithError("the no-op action did not hand the tensor back");
  per_call_counter(state);
  // This thread's calls take its whole time; all threads together make threads() times as many.
  const double seconds_per_call =
      elapsed.count() / (static_cast<double>(state.iterations()) * state.threads());
  if (state.threads() == 1) {
    noop_call_one_thread = seconds_per_call;
    goal_ratio(state, seconds_per_call, 200e-9);
  } else if (const double one_thread = noop_call_one_thread; one_thread > 0) {
    goal_ratio(state, seconds_per_call, one_thread / 6);
  }
}
BENCHMARK(RunActionNoop)
    ->Threads(1)
    ->Threads(static_cast<int>(std::thread::hardware_concurrency()))
    ->UseRealTime();

void RunActionWithArgument(benchmark::State& state) {
  const ActionEntries& action = noop_action();
  Payload payload = one_element_tensor();
  for (auto _ : state) {
    Vec<ffi::FfiString> args;
    args.push_back(copy_text("noop").release());
    payload = run_action(action, Payload::with_args(std::move(payload), std::move(args), {}));
  }
  if (payload.tag() != PayloadTag::Tensor)
    state.SkipWithError("the no-op action did not hand the tensor back");
  per_call_counter(state);
}
BENCHMARK(RunActionWithArgument)->Threads(1)->UseRealTime();

// A Composite of `count` one-element tensors, each in a list of its own when `lists`.
Payload composite_of_tensors(std::int64_t count, bool lists) {
  std::vector<Payload> items;
  for (std::int64_t i = 0; i < count; ++i) {
    Payload item = one_element_tensor();
    if (lists) {
      std::vector<Payload> alone;
      alone.push_back(std::move(item));
      item = Payload::composite(std::move(alone));
    }
    items.push_back(std::move(item));
  }
  return Payload::composite(std::move(items));
}

void RunActionComposite(benchmark::State& state, bool lists) {
  const ActionEntries& action = noop_action();
  Payload payload = composite_of_tensors(state.range(0), lists);
  for (auto _ : state) {
    payload = run_action(action, std::move(payload));
  }
  if (payload.tag() != PayloadTag::Composite)
    state.SkipWithError("the no-op action did not hand the Composite back");
  per_call_counter(state);
}
BENCHMARK_CAPTURE(RunActionComposite, Tensors, false)->Arg(8)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(RunActionComposite, Lists, true)->Arg(8)->Arg(1000)->UseRealTime();

constexpr std::uint64_t kRows = 100000;
constexpr std::uint64_t kColumns = 16;

Payload loop_input() {
  std::vector<float> values(kRows * kColumns);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return Payload::tensor(tensor_from_slice(values, Vec<std::uint64_t>{kRows, kColumns}).value());
}

void iterate_into(const Payload& input, std::vector<Payload>& elements) {
  elements.clear();
  const std::uint64_t count = iteration_axis(input).value().count;
  for (std::uint64_t i = 0; i < count; ++i) elements.push_back(iterate_payload(input, i).value());
}

void per_element_counter(benchmark::State& state) {
  state.counters["per_element"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void IterateRestack(benchmark::State& state) {
  Payload input = loop_input();
  std::vector<Payload> elements;
  elements.reserve(kRows);
  for (auto _ : state) {
    iterate_into(input, elements);
    auto restacked = restack_payload(input, elements);
    benchmark::DoNotOptimize(restacked);
  }
  per_element_counter(state);
}
BENCHMARK(IterateRestack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves apart: taking the views (and releasing them), and restacking alone.
void IterateOnly(benchmark::State& state) {
  Payload input = loop_input();
  std::vector<Payload> elements;
  elements.reserve(kRows);
  for (auto _ : state) iterate_into(input, elements);
  per_element_counter(state);
}
BENCHMARK(IterateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void RestackOnly(benchmark::State& state) {
  Payload input = loop_input();
  std::vector<Payload> elements;
  iterate_into(input, elements);
  for (auto _ : state) {
    auto restacked = restack_payload(input, elements);
    benchmark::DoNotOptimize(restacked);
  }
  per_element_counter(state);
}
BENCHMARK(RestackOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
