// The engine's cost of one action call and of an 'each' loop's data side.
//
// RunActionNoop: run_action on a fixture action whose shapecheck answers Ready with an
// unconstrained contract and whose process hands the input back; the input is a one-element
// tensor, and each call's output is the next call's input, so the time is the engine's
// overhead plus two trivial module calls. RunActionWithArgument adds one positional
// argument (a WithArgs layer copied and peeled on every call).
//
// IterateRestack: every element of a [100000, 16] F32 tensor taken as a view with
// iterate_payload, then restack_payload; reported per element.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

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

void RunActionNoop(benchmark::State& state) {
  const ActionEntries& action = noop_action();
  Payload payload = one_element_tensor();
  for (auto _ : state) {
    payload = run_action(action, std::move(payload));
  }
  if (payload.tag() != PayloadTag::Tensor)
    state.SkipWithError("the no-op action did not hand the tensor back");
  per_call_counter(state);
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
