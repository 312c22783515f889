// The cost of running pipelines, apart from the actions' own work.
//
// NoopChainStep: one flow of 1,000 calls of a no-op action on a one-element tensor, reported per
// step; RunActionNoopBaseline is the bare call of the same action, so the difference is what the
// step executor adds (argument handling, lookup, stream hand-over).
// WideWave: 1,000 independent flows that all run in the first wave, reported per flow.
// DependentChain/N: N flows, each reading the previous one's tap, so N waves of one flow each;
// the time per flow stays flat when the cost is linear in the length.
// EachComputeBound/T: each over a [4096, 4096] F32 tensor whose body does compute-bound work on its
// row, with the pool limited to T threads (0: all of them); compare the times for the speed-up.
// EachIdentity: each over a [100000, 16] F32 tensor with a no-op body, reported per element.
//
// Pipelines are parsed here and run with the fixture actions opened directly, without a cache.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/runtime/run.hpp"

namespace {

using namespace kestrix;

ActionEntries open_fixture(const char* path, const char* name) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
  ActionEntries entries;
  entries.name = name;
  entries.shapecheck = reinterpret_cast<ffi::kx_shapecheck_fn>(dlsym(module, "shapecheck"));
  entries.process = reinterpret_cast<ffi::kx_process_fn>(dlsym(module, "process"));
  return entries;
}

const ActionEntriesMap& actions() {
  static const ActionEntriesMap map = [] {
    ActionEntriesMap built;
    built.add(open_fixture(KESTRIX_RUN_FIXTURE_NOOP, "noop"));
    built.add(open_fixture(KESTRIX_RUN_FIXTURE_BURN, "burn"));
    return built;
  }();
  return map;
}

Program parsed(const std::string& source) {
  auto program = parse_pipeline(source);
  if (!program) {
    std::fprintf(stderr, "benchmark pipeline does not parse\n");
    std::abort();
  }
  return std::move(*program);
}

Payload f32_tensor(std::vector<std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (auto size : shape) count *= size;
  std::vector<float> values(count, 0.5f);
  return Payload::tensor(tensor_from_slice(values, Vec<std::uint64_t>::copy_of(shape)).value());
}

// Runs the program once over copies of `input`; a failed run ends the benchmark.
void run_once(benchmark::State& state, const Program& program, const Payload& input_model,
              Payload (*make)(const Payload&)) {
  std::vector<Payload> inputs;
  inputs.push_back(make(input_model));
  auto outputs = run_program(program, actions(), std::move(inputs));
  if (!outputs) state.SkipWithError(outputs.error().message.c_str());
  benchmark::DoNotOptimize(outputs);
}

Payload share(const Payload& model) {
  return Payload::tensor(tensor_share(model.raw().u.tensor));
}

void per_item(benchmark::State& state, double items_per_iteration) {
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * items_per_iteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RunActionNoopBaseline(benchmark::State& state) {
  const ActionEntries& noop = *actions().find("noop");
  Payload payload = f32_tensor({1});
  for (auto _ : state) payload = run_action(noop, std::move(payload));
  per_item(state, 1);
}
BENCHMARK(RunActionNoopBaseline);

void NoopChainStep(benchmark::State& state) {
  std::string source = "accept Tensor $x\n$x";
  for (int i = 0; i < 1000; ++i) source += " >> noop";
  source += " >> emit";
  const Program program = parsed(source);
  const Payload input = f32_tensor({1});
  for (auto _ : state) run_once(state, program, input, share);
  per_item(state, 1000);
}
BENCHMARK(NoopChainStep)->Unit(benchmark::kMicrosecond);

void WideWave(benchmark::State& state) {
  std::string source = "accept Tensor $x\n";
  for (int i = 0; i < 1000; ++i) source += fmt::format("$x >> noop >> emit(\"o{}\")\n", i);
  const Program program = parsed(source);
  const Payload input = f32_tensor({1});
  for (auto _ : state) run_once(state, program, input, share);
  per_item(state, 1000);
}
BENCHMARK(WideWave)->Unit(benchmark::kMicrosecond);

void DependentChain(benchmark::State& state) {
  const auto length = state.range(0);
  std::string source = "accept Tensor $v0\n";
  for (std::int64_t i = 0; i < length; ++i) source += fmt::format("$v{} >> noop >> $v{}\n", i, i + 1);
  source += fmt::format("$v{} >> emit\n", length);
  const Program program = parsed(source);
  const Payload input = f32_tensor({1});
  for (auto _ : state) run_once(state, program, input, share);
  per_item(state, static_cast<double>(length));
}
BENCHMARK(DependentChain)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void EachComputeBound(benchmark::State& state) {
  const int threads = state.range(0) == 0 ? worker_pool_size() : static_cast<int>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const Program program = parsed("accept Tensor $x\n$x >> each($row) { burn(8) } >> emit");
  const Payload input = f32_tensor({4096, 4096});
  for (auto _ : state) run_once(state, program, input, share);
  state.counters["threads"] = threads;
}
BENCHMARK(EachComputeBound)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void EachIdentity(benchmark::State& state) {
  const Program program = parsed("accept Tensor $x\n$x >> each($row) { noop } >> emit");
  const Payload input = f32_tensor({100000, 16});
  for (auto _ : state) run_once(state, program, input, share);
  per_item(state, 100000);
}
BENCHMARK(EachIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
