#include "scheduler.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "first_error.hpp"
#include "kestrix/core_types/worker_pool.hpp"

namespace kestrix {

namespace {

const char* const kDeadlock = "Deadlock or unresolvable variable dependency among flows in pipeline";

// One flow's outputs, aligned so that the sinks of flows running side by side share no cache line.
struct alignas(64) FlowSink {
  EmitSink sink;
};

// Runs the wave's flows (indices into `flows`, in program order) in parallel and adds their outputs
// to `outputs` in program order; returns when every started flow has finished.
std::optional<PipelineError> run_wave(const std::vector<std::size_t>& wave, const std::vector<Flow>& flows,
                                      const ActionLookup& actions, Scope root, OutputMap& outputs) {
  if (wave.size() == 1) {
    // Nothing to share out: this thread runs it.
    EmitSink sink;
    StepResult result = run_top_level_steps(actions, flows[wave.front()].steps, root, sink);
    if (!result) return std::move(result.error());
    std::move(sink).move_into(outputs);
    return std::nullopt;
  }
  FirstError first_error;
  std::vector<FlowSink> sinks(wave.size());
  // The threads take the wave's flows in ranges. A wave up to a few times the pool's size gets a
  // range per flow, so flows that wait for one another inside their actions meet.
  auto body = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = begin; k != end; ++k) {
      // Flows not started when another one failed are skipped; started ones run to their end.
      if (first_error.failed()) return;
      if (auto result = run_top_level_steps(actions, flows[wave[k]].steps, root, sinks[k].sink); !result)
        first_error.record(std::move(result.error()));
    }
  };
  parallel_for(wave.size(), 1, body);
  if (auto error = first_error.take()) return error;
  std::size_t emitted = 0;
  for (const FlowSink& flow_sink : sinks) emitted += flow_sink.sink.size();
  outputs.reserve(outputs.size() + emitted);
  for (FlowSink& flow_sink : sinks) std::move(flow_sink.sink).move_into(outputs);
  return std::nullopt;
}

// Which pending flows wait for which missing variables. Variables are never removed during a run,
// so after the first full test only the names that taps added can make a flow ready: each wave
// costs the reads it settles, not a scan of every pending flow (a chain of n dependent flows
// stays linear in n).
class Readiness {
 public:
  // The indices of the flows ready against the store as it is now; the others wait.
  std::vector<std::size_t> start(const ProgramDependencies& dependencies, const VariableStore& store) {
    missing_.assign(dependencies.size(), 0);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < dependencies.size(); ++i) {
      for (const std::string& name : dependencies[i].reads) {
        if (store.contains(name)) continue;
        ++missing_[i];
        waiting_[name].push_back(i);
      }
      if (missing_[i] == 0) ready.push_back(i);
    }
    pending_ = dependencies.size() - ready.size();
    return ready;
  }

  // The flows that the newly added names made ready, in program order.
  std::vector<std::size_t> settle(const std::vector<std::string>& added) {
    std::vector<std::size_t> ready;
    for (const std::string& name : added) {
      auto found = waiting_.find(name);
      if (found == waiting_.end()) continue;
      for (std::size_t i : found->second) {
        if (--missing_[i] == 0) ready.push_back(i);
      }
      waiting_.erase(found);
    }
    std::sort(ready.begin(), ready.end());
    pending_ -= ready.size();
    return ready;
  }

  std::size_t pending() const noexcept { return pending_; }

 private:
  std::vector<std::size_t> missing_;
  // Keyed by views of the names in the flows' reads, which outlive the run.
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiting_;
  std::size_t pending_ = 0;
};

// Whether two flows of the wave may meet on the store: there are several and one of them taps.
bool store_shared_in(const std::vector<std::size_t>& wave, const ProgramDependencies& dependencies) {
  if (wave.size() < 2) return false;
  return std::any_of(wave.begin(), wave.end(), [&](std::size_t i) { return dependencies[i].taps; });
}

}  // namespace

std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  VariableStore store) {
  return run_flows(actions, flows, program_dependencies(flows), std::move(store));
}

std::expected<OutputMap, PipelineError> run_flows(const ActionLookup& actions, const std::vector<Flow>& flows,
                                                  const ProgramDependencies& dependencies,
                                                  VariableStore store) {
  LockedStore locked;
  locked.variables = std::move(store);
  OutputMap outputs;
  Readiness readiness;
  // Between waves this thread is the store's only user: the end of a wave orders the flows'
  // accesses before what follows, so the readiness tests and `added` need no lock.
  std::vector<std::size_t> ready = readiness.start(dependencies, locked.variables);
  std::vector<std::string> added;
  while (!ready.empty()) {
    locked.shared = store_shared_in(ready, dependencies);
    if (auto error = run_wave(ready, flows, actions, Scope::root(locked), outputs))
      return std::unexpected(std::move(*error));
    added.clear();
    added.swap(locked.added);
    ready = readiness.settle(added);
  }
  if (readiness.pending() != 0) return std::unexpected(PipelineError::execution(kDeadlock));
  return outputs;
}

}  // namespace kestrix
