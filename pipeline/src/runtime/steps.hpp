#pragma once

// The step executor: one flow or sub-flow, step by step, carrying the active stream payload.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"
#include "scopes.hpp"

namespace kestrix {

// The outputs of one flow, kept apart from other flows' so that flows running at the same time never
// meet on a lock; only the emit steps at the top level of the flow write into it, one after another.
class EmitSink {
 public:
  // A value already stored under the name is replaced.
  void insert(std::string_view name, Payload value);
  // Moves the outputs into `outputs`, replacing the values stored there under the same names.
  void move_into(OutputMap& outputs) &&;
  std::size_t size() const noexcept { return emitted_.size(); }

 private:
  // A flow emits a few names: a list searched in order beats hashing.
  std::vector<std::pair<std::string, Payload>> emitted_;
};

using StepResult = std::expected<void, PipelineError>;

// Runs `steps` starting with `initial` (taken) as the active stream payload. On success `final_payload`
// holds what is active after the last step (or nothing). `sink` is given to top-level flows only.
StepResult run_steps(const ActionLookup& actions, const std::vector<Step>& steps,
                     std::optional<Payload> initial, Scope scope, std::optional<Payload>& final_payload,
                     EmitSink* sink);
// The same for a top-level flow, whose final payload nobody reads: a tap or emit that is the last
// step hands the stream payload over instead of a copy.
StepResult run_top_level_steps(const ActionLookup& actions, const std::vector<Step>& steps, Scope scope,
                               EmitSink& sink);

// Sub-flows one after the other on this thread, each starting with the final payload of the one
// before; the first starts with `payload`. Returns the last one's final payload.
std::expected<std::optional<Payload>, PipelineError> run_chain(const ActionLookup& actions,
                                                               const std::vector<Flow>& flows,
                                                               std::optional<Payload> payload, Scope scope);

// The text an argument is handed to an action as; a variable's value gives its payload_text.
std::string arg_to_text(const SyntaxValue& value, Scope scope);

PipelineError no_active_payload_error();

}  // namespace kestrix
