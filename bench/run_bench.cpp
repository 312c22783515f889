// The cost of running pipelines, apart from the actions' own work.
//
// NoopChainStep: one flow of 1,000 calls of a no-op action on a one-element tensor, reported per
// step; RunActionNoopBaseline is the bare call of the same action, so the difference is what the
// step executor adds (argument handling, lookup, stream hand-over).
// WideWave: 1,000 independent flows that all run in the first wave, reported per flow.
// DependentChain/N: N flows, each reading the previous one's tap, so N waves of one flow each;
// the time per flow stays flat when the cost is linear in the length.
// EachComputeBound/T: each over a [4096, 4096] F32 tensor whose body does compute-bound work on its
// row, with the pool limited to T threads (0: all of them); speed_up is over the one-thread run of
// this same run, and shows how far this machine's threads scale when the engine costs nothing.
// EachEmptyBody/T and EachIdentity/T: each over a [100000, 16] F32 tensor with an empty body and
// with a body that calls the no-op action, on T threads (0: all), reported per element; the first
// run (fresh output buffers) is reported apart as first_per_item.
// The loops' CPU column counts the time of every thread of the process: against the real time
// times the threads, it shows whether the threads were busy; against the one-thread run, what one
// element costs a thread when all of them run.
//
// goal_ratio is the measured figure over its goal, so 1 or less meets it: 200 ns of engine time
// per call and per chain step, 1 us per flow, 150 ns per element of an empty loop on one thread,
// and on all threads a speed-up over the one-thread run of this same run of 0.8 x the threads.
//
// Pipelines are parsed here, their flows' dependencies worked out once as compilation does, and run
// with the fixture actions opened directly, without a cache (run_program, from the runtime's private
// headers).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "run_program.hpp"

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

// A parsed program with what a compiled pipeline keeps of it for its runs.
struct Prepared {
  Program program;
  ProgramDependencies dependencies;
};

Prepared parsed(const std::string& source) {
  auto program = parse_pipeline(source);
  if (!program) {
    std::fprintf(stderr, "benchmark pipeline does not parse\n");
    std::abort();
  }
  ProgramDependencies dependencies = program_dependencies(program->flows);
  return Prepared{std::move(*program), std::move(dependencies)};
}

Payload f32_tensor(std::vector<std::uint64_t> shape) {
  std::uint64_t count = 1;
  for (auto size : shape) count *= size;
  std::vector<float> values(count, 0.5f);
  return Payload::tensor(tensor_from_slice(values, Vec<std::uint64_t>::copy_of(shape)).value());
}

// Runs the program once over copies of `input`; a failed run ends the benchmark.
void run_once(benchmark::State& state, const Prepared& prepared, const Payload& input_model,
              Payload (*make)(const Payload&)) {
  std::vector<Payload> inputs;
  inputs.push_back(make(input_model));
  auto outputs = run_program(prepared.program, prepared.dependencies, actions(), std::move(inputs));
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

using Clock = std::chrono::steady_clock;

// Seconds per item of the benchmark loop's runs of `body`.
template <class Body>
double timed_per_item(benchmark::State& state, double items_per_iteration, Body&& body) {
  const auto start = Clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return elapsed.count() / (static_cast<double>(state.iterations()) * items_per_iteration);
}

void goal_ratio(benchmark::State& state, double seconds_per_item, double goal_seconds) {
  state.counters["goal_ratio"] = seconds_per_item / goal_seconds;
}

constexpr double kNanosecond = 1e-9;

void RunActionNoopBaseline(benchmark::State& state) {
  const ActionEntries& noop = *actions().find("noop");
  Payload payload = f32_tensor({1});
  const double seconds = timed_per_item(state, 1, [&] { payload = run_action(noop, std::move(payload)); });
  per_item(state, 1);
  goal_ratio(state, seconds, 200 * kNanosecond);
}
BENCHMARK(RunActionNoopBaseline);

void NoopChainStep(benchmark::State& state) {
  std::string source = "accept Tensor $x\n$x";
  for (int i = 0; i < 1000; ++i) source += " >> noop";
  source += " >> emit";
  const Prepared program = parsed(source);
  const Payload input = f32_tensor({1});
  const double seconds = timed_per_item(state, 1000, [&] { run_once(state, program, input, share); });
  per_item(state, 1000);
  goal_ratio(state, seconds, 200 * kNanosecond);
}
BENCHMARK(NoopChainStep)->Unit(benchmark::kMicrosecond);

void WideWave(benchmark::State& state) {
  std::string source = "accept Tensor $x\n";
  for (int i = 0; i < 1000; ++i) source += fmt::format("$x >> noop >> emit(\"o{}\")\n", i);
  const Prepared program = parsed(source);
  const Payload input = f32_tensor({1});
  const double seconds = timed_per_item(state, 1000, [&] { run_once(state, program, input, share); });
  per_item(state, 1000);
  goal_ratio(state, seconds, 1000 * kNanosecond);
}
BENCHMARK(WideWave)->Unit(benchmark::kMicrosecond);

void DependentChain(benchmark::State& state) {
  const auto length = state.range(0);
  std::string source = "accept Tensor $v0\n";
  for (std::int64_t i = 0; i < length; ++i) source += fmt::format("$v{} >> noop >> $v{}\n", i, i + 1);
  source += fmt::format("$v{} >> emit\n", length);
  const Prepared program = parsed(source);
  const Payload input = f32_tensor({1});
  const double seconds =
      timed_per_item(state, static_cast<double>(length), [&] { run_once(state, program, input, share); });
  per_item(state, static_cast<double>(length));
  goal_ratio(state, seconds, 1000 * kNanosecond);
}
BENCHMARK(DependentChain)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// Limits the threads that run the pool's loops while it lives.
class PoolLimit {
 public:
  explicit PoolLimit(int threads) { worker_pool().limit(threads); }
  ~PoolLimit() { worker_pool().limit(0); }
  PoolLimit(const PoolLimit&) = delete;
  PoolLimit& operator=(const PoolLimit&) = delete;
};

int thread_limit(const benchmark::State& state) {
  return state.range(0) == 0 ? worker_pool_size() : static_cast<int>(state.range(0));
}

// Times runs of `text` over a tensor of `shape` on the benchmark's threads. Its case of one thread
// keeps its time per run in `one_thread`; the others report their speed-up over it, which at best
// equals their threads.
void time_runs_against_one_thread(benchmark::State& state, const char* text, std::vector<std::uint64_t> shape,
                                  double& one_thread) {
  const int threads = thread_limit(state);
  const PoolLimit limit(threads);
  const Prepared program = parsed(text);
  const Payload input = f32_tensor(std::move(shape));
  const double seconds = timed_per_item(state, 1, [&] { run_once(state, program, input, share); });
  if (state.range(0) == 1) {
    one_thread = seconds;
  } else if (one_thread > 0) {
    state.counters["speed_up"] = one_thread / seconds;
    state.counters["over_threads"] = one_thread / seconds / threads;
  }
  state.counters["threads"] = threads;
}

// The one-thread times per run of the latest EachComputeBound/1 and EachMillisecondRun/1 runs.
double compute_bound_one_thread = 0;
double millisecond_run_one_thread = 0;

void EachComputeBound(benchmark::State& state) {
  time_runs_against_one_thread(state, "accept Tensor $x\n$x >> each($row) { burn(8) } >> emit", {4096, 4096},
                               compute_bound_one_thread);
}
BENCHMARK(EachComputeBound)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Runs of about a millisecond on one thread: 64 rows of about 15 µs. What the pool spends waking
// and joining its threads for each loop shows in the speed-up.
void EachMillisecondRun(benchmark::State& state) {
  time_runs_against_one_thread(state, "accept Tensor $x\n$x >> each($row) { burn(400) } >> emit", {64, 4},
                               millisecond_run_one_thread);
}
BENCHMARK(EachMillisecondRun)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the pool alone spends on a loop of 64 rows that do nothing: posting it, its helpers joining
// and the caller waiting for them to leave. Loops one after the other, as a run's loops come.
void PoolLoopOfEmptyRows(benchmark::State& state) {
  const int threads = thread_limit(state);
  const PoolLimit limit(threads);
  for (auto _ : state) {
    worker_pool().for_each_range(
        64, 1, [](std::uint64_t begin, std::uint64_t, std::size_t) { benchmark::DoNotOptimize(begin); });
  }
  state.counters["threads"] = threads;
}
BENCHMARK(PoolLoopOfEmptyRows)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr std::uint64_t kLoopRows = 100000;

// Runs an each loop over [kLoopRows, 16] on the given thread count; returns the seconds per
// element of the timed runs.
double time_each_loop(benchmark::State& state, const char* body, int threads) {
  const PoolLimit limit(threads);
  const Prepared program =
      parsed(fmt::format("accept Tensor $x\n$x >> each($row) {{ {} }} >> emit(\"o\")", body));
  const Payload input = f32_tensor({kLoopRows, 16});
  const auto first_start = Clock::now();
  run_once(state, program, input, share);
  const std::chrono::duration<double> first = Clock::now() - first_start;
  const double seconds = timed_per_item(state, kLoopRows, [&] { run_once(state, program, input, share); });
  per_item(state, kLoopRows);
  state.counters["first_per_item"] = first.count() / kLoopRows;
  state.counters["threads"] = threads;
  return seconds;
}

void EachEmptyBody(benchmark::State& state) {
  const int threads = thread_limit(state);
  const double seconds = time_each_loop(state, "", threads);
  if (state.range(0) == 1) goal_ratio(state, seconds, 150 * kNanosecond);
}
BENCHMARK(EachEmptyBody)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The one-thread time per element of the latest EachIdentity/1 run, for the speed-up of the next.
double each_identity_one_thread = 0;

void EachIdentity(benchmark::State& state) {
  const int threads = thread_limit(state);
  const double per_element = time_each_loop(state, "noop", threads);
  if (state.range(0) == 1) {
    each_identity_one_thread = per_element;
  } else if (each_identity_one_thread > 0) {
    state.counters["speed_up"] = each_identity_one_thread / per_element;
    // Time per element over the one-thread time divided by the wanted speed-up.
    goal_ratio(state, per_element, each_identity_one_thread / (0.8 * threads));
  }
}
BENCHMARK(EachIdentity)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
