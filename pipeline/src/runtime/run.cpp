#include "kestrix/pipeline/runtime/run.hpp"

#include <fmt/format.h>

#include "kestrix/core_types/coercion.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/pipeline/verifier/types.hpp"
#include "run_program.hpp"
#include "scheduler.hpp"

namespace kestrix {

namespace {

PipelineError refused(const ParamDecl& param, const std::string& refusal) {
  return PipelineError::type(fmt::format("${}: {}", param.name, refusal));
}

// Binds from any list of inputs; `take(k)` moves out the k-th input, when there is one.
template <class Inputs, class Take>
std::expected<VariableStore, PipelineError> bind_taken(const Program& program, Inputs& inputs, Take take) {
  VariableStore store;
  if (program.params.empty()) {
    // Unconverted and unchecked: there is no declared type to hold it to.
    if (!inputs.empty()) {
      if (std::optional<Payload> first = take(0)) store.emplace("input", std::move(*first));
    }
    return store;
  }
  for (std::size_t k = 0; k < program.params.size(); ++k) {
    const ParamDecl& param = program.params[k];
    const PayloadType type = annotation_to_type(param.annotation);
    if (std::optional<Payload> input = k < inputs.size() ? take(k) : std::nullopt) {
      Payload value = coerce_input(type, std::move(*input));
      if (auto refusal = check_payload_type(type, value)) return std::unexpected(refused(param, *refusal));
      store.insert_or_assign(param.name, std::move(value));
      continue;
    }
    auto fallback = default_binding(param, type);
    if (!fallback) return std::unexpected(refused(param, fallback.error()));
    if (*fallback) store.insert_or_assign(param.name, std::move(**fallback));
  }
  return store;
}

// The k-th input goes to the k-th parameter (coerced, then checked); a default fills a missing
// input; surplus inputs are ignored; without parameters the first input is stored as `input`.
std::expected<VariableStore, PipelineError> bind_inputs(const Program& program, std::vector<Payload> inputs) {
  return bind_taken(program, inputs,
                    [&](std::size_t k) { return std::optional<Payload>(std::move(inputs[k])); });
}

std::expected<VariableStore, PipelineError> bind_inputs(const Program& program, InputSlots inputs) {
  return bind_taken(program, inputs, [&](std::size_t k) { return std::move(inputs[k]); });
}

}  // namespace

std::expected<OutputMap, PipelineError> run_program(const Program& program,
                                                    const ProgramDependencies& dependencies,
                                                    const ActionLookup& actions,
                                                    std::vector<Payload> inputs) {
  auto store = bind_inputs(program, std::move(inputs));
  if (!store) return std::unexpected(std::move(store.error()));
  return run_flows(actions, program.flows, dependencies, std::move(*store));
}

const ActionEntries* PipelineActions::find(const std::string& name) const {
  auto found = actions_.find(name);
  if (found == actions_.end() || found->second == nullptr) return nullptr;
  return &found->second->entries;
}

namespace {

template <class Inputs>
std::expected<OutputMap, PipelineError> run_compiled(const Pipeline& pipeline, Inputs inputs) {
  auto store = bind_inputs(pipeline.program, std::move(inputs));
  if (!store) return std::unexpected(std::move(store.error()));
  const PipelineActions actions(pipeline.actions);
  // A pipeline put together by hand may lack the dependencies; they are then worked out for this run.
  if (pipeline.dependencies.size() != pipeline.program.flows.size())
    return run_flows(actions, pipeline.program.flows, program_dependencies(pipeline.program.flows),
                     std::move(*store));
  return run_flows(actions, pipeline.program.flows, pipeline.dependencies, std::move(*store));
}

}  // namespace

std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, std::vector<Payload> inputs) {
  return run_compiled(pipeline, std::move(inputs));
}

std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, InputSlots inputs) {
  return run_compiled(pipeline, std::move(inputs));
}

}  // namespace kestrix
