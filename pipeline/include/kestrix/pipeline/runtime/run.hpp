#pragma once

// Running a pipeline: inputs bound to the declared parameters, the flows run in waves, and the
// emitted outputs returned. A run that fails returns no outputs at all.

#include <expected>
#include <optional>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"
#include "kestrix/pipeline/runtime/scheduler.hpp"
#include "kestrix/pipeline/runtime/scopes.hpp"
#include "kestrix/pipeline/runtime/steps.hpp"

namespace kestrix {

// The inputs of a run by position, where a caller may leave a parameter's slot empty (as a keyword
// call binds a later parameter before an earlier one): an empty slot is a missing input.
using InputSlots = std::vector<std::optional<Payload>>;

// The k-th input goes to the k-th parameter (coerced, then checked); a default fills a missing
// input; surplus inputs are ignored; without parameters the first input is stored as `input`.
std::expected<VariableStore, PipelineError> bind_inputs(const Program& program, std::vector<Payload> inputs);
std::expected<VariableStore, PipelineError> bind_inputs(const Program& program, InputSlots inputs);

// Binds the inputs and runs the program's flows with the given actions, which are only read (and
// may be shared by concurrent runs).
std::expected<OutputMap, PipelineError> run_program(const Program& program, const ActionLookup& actions,
                                                    std::vector<Payload> inputs);
// The same with the flows' dependencies worked out beforehand (program_dependencies of its flows),
// as a compiled pipeline holds them.
std::expected<OutputMap, PipelineError> run_program(const Program& program,
                                                    const ProgramDependencies& dependencies,
                                                    const ActionLookup& actions, std::vector<Payload> inputs);

// The actions of a compiled pipeline, lent to its runs (the instances are shared, never copied).
class PipelineActions final : public ActionLookup {
 public:
  explicit PipelineActions(const ActionMap& actions) noexcept : actions_(actions) {}
  const ActionEntries* find(const std::string& name) const override;

 private:
  const ActionMap& actions_;
};

// Runs a compiled pipeline over the inputs (taken): the map of emitted outputs, or the first error.
// The pipeline is only read, so several runs of one pipeline may proceed at the same time.
std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, std::vector<Payload> inputs);
std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, InputSlots inputs);

}  // namespace kestrix
