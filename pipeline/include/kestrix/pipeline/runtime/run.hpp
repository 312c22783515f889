#pragma once

// Running a pipeline: inputs bound to the declared parameters, the flows run in waves, and the
// emitted outputs returned. A run that fails returns no outputs at all.

#include <expected>
#include <optional>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"

namespace kestrix {

// The inputs of a run by position, where a caller may leave a parameter's slot empty (as a keyword
// call binds a later parameter before an earlier one): an empty slot is a missing input.
using InputSlots = std::vector<std::optional<Payload>>;

// The actions of a compiled pipeline, lent to its runs (the instances are shared, never copied).
class PipelineActions final : public ActionLookup {
 public:
  explicit PipelineActions(const ActionMap& actions) noexcept : actions_(actions) {}
  const ActionEntries* find(const std::string& name) const override;

 private:
  const ActionMap& actions_;
};

// Runs a compiled pipeline over the inputs (taken): the map of emitted outputs, or the first error.
// The k-th input goes to the k-th parameter (coerced, then checked); a default fills a missing
// input; surplus inputs are ignored; without parameters the first input is stored as `input`.
// The pipeline is only read, so several runs of one pipeline may proceed at the same time.
std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, std::vector<Payload> inputs);
std::expected<OutputMap, PipelineError> run_pipeline(const Pipeline& pipeline, InputSlots inputs);

}  // namespace kestrix
