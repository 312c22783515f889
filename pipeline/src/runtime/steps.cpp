#include "steps.hpp"

#include <fmt/format.h>

#include <variant>

#include "conditions.hpp"
#include "each.hpp"
#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_text.hpp"
#include "kestrix/pipeline/verifier/argument_texts.hpp"
#include "kestrix/support/overloaded.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {

void EmitSink::insert(std::string_view name, Payload value) {
  for (auto& [emitted_name, emitted_value] : emitted_) {
    if (emitted_name == name) {
      emitted_value = std::move(value);
      return;
    }
  }
  emitted_.emplace_back(std::string(name), std::move(value));
}

void EmitSink::move_into(OutputMap& outputs) && {
  for (auto& [name, value] : emitted_) outputs.insert_or_assign(std::move(name), std::move(value));
  emitted_.clear();
}

PipelineError no_active_payload_error() {
  return PipelineError::execution("Cannot emit: no active stream payload");
}

std::string arg_to_text(const SyntaxValue& value, Scope scope) {
  // A literal goes over as the static check hands it over; a variable as the text of its value.
  const auto* var = std::get_if<SyntaxValue::Var>(&value.data);
  if (var == nullptr) return arg_value_text(value);
  std::optional<Payload> found = scope_lookup(scope, var->ref.name);
  if (!found) return arg_value_text(value);
  return payload_text(*found);
}

namespace {

const std::string* text_literal(const SyntaxValue& value) {
  const auto* text = std::get_if<SyntaxValue::String>(&value.data);
  return text == nullptr ? nullptr : &text->value;
}

// Validation lets only a text literal name an output; a runtime used without it emits under "".
std::string_view emit_name(const Step::Call& call) {
  const SyntaxValue* argument = emit_name_argument(call);
  const std::string* name = argument == nullptr ? nullptr : text_literal(*argument);
  return name == nullptr ? std::string_view() : *name;
}

// The stream payload itself when nothing reads the stream afterwards, else a copy.
Payload stream_value(std::optional<Payload>& stream, bool last_use) {
  if (!last_use) return payload_copy(*stream);
  Payload value = std::move(*stream);
  stream.reset();
  return value;
}

StepResult run_emit(const Step::Call& call, std::optional<Payload>& stream, EmitSink* sink, bool last_use) {
  if (!stream) return std::unexpected(no_active_payload_error());
  // Validation keeps emit at the top level of flows; a runtime used without it refuses instead.
  if (sink == nullptr) return std::unexpected(PipelineError::execution("Cannot emit inside a nested block"));
  sink->insert(emit_name(call), stream_value(stream, last_use));
  return {};
}

// Calls the action on the stream payload and leaves its output there. Without a stream, a leading
// variable argument is the input, or else an empty Data payload.
StepResult run_call(const ActionLookup& actions, const Step::Call& call, std::optional<Payload>& stream,
                    Scope scope) {
  ArgumentTexts texts;
  for (std::size_t i = 0; i < call.positional.size(); ++i) {
    const SyntaxValue& value = call.positional[i];
    if (i == 0 && !stream) {
      if (const auto* var = std::get_if<SyntaxValue::Var>(&value.data)) {
        auto evaluated = eval_var_ref(var->ref, scope);
        if (!evaluated) return std::unexpected(std::move(evaluated.error()));
        stream.emplace(std::move(*evaluated));
        continue;
      }
    }
    texts.add_positional(arg_to_text(value, scope));
  }
  for (const auto& [name, value] : call.named) texts.add_named(name, arg_to_text(value, scope));
  if (!stream) stream.emplace(Payload::data(Vec<std::uint8_t>()));

  const ActionEntries* action = actions.find(call.name);
  if (action == nullptr) {
    return std::unexpected(PipelineError::execution(fmt::format("Action '{}' is not loaded", call.name)));
  }
  if (!texts.empty()) {
    *stream = Payload::with_args(std::move(*stream), std::move(texts.positional), std::move(texts.named));
  }
  // In place: a payload is a large record, and chains of small calls pay for every move.
  *stream = run_action(*action, std::move(*stream));
  if (stream->tag() == PayloadTag::Error) {
    // The action's text is carried as it wrote it, lines and tabs included; only the controls that
    // could steer a terminal are written as escapes.
    return std::unexpected(PipelineError::execution(
        fmt::format("Action '{}' returned error: {}", call.name,
                    text::escape_controls(text_view(stream->raw().u.error), text::Layout::Kept))));
  }
  return {};
}

StepResult run_tap(const Step::Tap& tap, std::optional<Payload>& stream, Scope scope, bool last_use) {
  if (!stream) {
    return std::unexpected(
        PipelineError::execution(fmt::format("Cannot tap into '${}': no active stream payload", tap.name)));
  }
  scope_assign(scope, tap.name, stream_value(stream, last_use));
  return {};
}

// A variable source: the variable's value replaces the stream payload.
StepResult run_source(const Step::VarSource& source, std::optional<Payload>& stream, Scope scope) {
  auto value = eval_var_ref(source.var_ref, scope);
  if (!value) return std::unexpected(std::move(value.error()));
  stream.emplace(std::move(*value));
  return {};
}

StepResult run_each(const ActionLookup& actions, const Step::Each& each, std::optional<Payload>& stream,
                    Scope scope) {
  if (!stream) return std::unexpected(PipelineError::execution("Loop 'each' requires an input tensor"));
  Payload loop_payload = std::move(*stream);
  stream.reset();
  auto result = run_each_step(actions, each, std::move(loop_payload), scope);
  if (!result) return std::unexpected(std::move(result.error()));
  stream.emplace(std::move(*result));
  return {};
}

// The block an if or a route runs: the first whose condition holds, else its else block. A missing
// else block is an empty one, through which the stream payload passes unchanged.
const std::vector<Flow>& chosen_block(const Step& step, Scope scope, const Payload* stream) {
  const std::vector<Flow>* chosen = nullptr;
  for_each_nested_block(step, [&](const NestedBlock<const std::vector<Flow>>& block) {
    if (block.condition != nullptr && !condition_holds(*block.condition, scope, stream)) return true;
    chosen = &block.flows;
    return false;
  });
  return *chosen;
}

// An if or a route: the chosen block runs as a chain and leaves the new stream payload.
StepResult run_branch(const ActionLookup& actions, const Step& step, std::optional<Payload>& stream,
                      Scope scope) {
  const std::vector<Flow>& block = chosen_block(step, scope, stream ? &*stream : nullptr);
  if (block.empty()) return {};
  auto result = run_chain(actions, block, std::move(stream), scope);
  if (!result) return std::unexpected(std::move(result.error()));
  stream = std::move(*result);
  return {};
}

// run_steps; with `final_wanted` false the stream payload may be handed over by the last step.
StepResult run_steps_with(const ActionLookup& actions, const std::vector<Step>& steps,
                          std::optional<Payload> initial, Scope scope, std::optional<Payload>& final_payload,
                          EmitSink* sink, bool final_wanted) {
  std::optional<Payload> stream = std::move(initial);
  for (const Step& step : steps) {
    const bool last_use = !final_wanted && &step == &steps.back();
    StepResult done =
        std::visit(Overloaded{
                       [&](const Step::Call& call) {
                         if (call.name == "emit") return run_emit(call, stream, sink, last_use);
                         return run_call(actions, call, stream, scope);
                       },
                       [&](const Step::Tap& tap) { return run_tap(tap, stream, scope, last_use); },
                       [&](const Step::VarSource& source) { return run_source(source, stream, scope); },
                       [&](const Step::Each& each) { return run_each(actions, each, stream, scope); },
                       [&](const Step::If&) { return run_branch(actions, step, stream, scope); },
                       [&](const Step::Route&) { return run_branch(actions, step, stream, scope); },
                   },
                   step.data);
    if (!done) return done;
  }
  final_payload = std::move(stream);
  return {};
}

}  // namespace

StepResult run_steps(const ActionLookup& actions, const std::vector<Step>& steps,
                     std::optional<Payload> initial, Scope scope, std::optional<Payload>& final_payload,
                     EmitSink* sink) {
  return run_steps_with(actions, steps, std::move(initial), scope, final_payload, sink, true);
}

StepResult run_top_level_steps(const ActionLookup& actions, const std::vector<Step>& steps, Scope scope,
                               EmitSink& sink) {
  std::optional<Payload> final_payload;
  return run_steps_with(actions, steps, std::nullopt, scope, final_payload, &sink, false);
}

std::expected<std::optional<Payload>, PipelineError> run_chain(const ActionLookup& actions,
                                                               const std::vector<Flow>& flows,
                                                               std::optional<Payload> payload, Scope scope) {
  for (const Flow& flow : flows) {
    std::optional<Payload> next;
    // Blocks nest far deeper than a thread's stack goes: every nested level is entered under the stack guard.
    StepResult result = with_stack_guard(
        [&] { return run_steps(actions, flow.steps, std::move(payload), scope, next, nullptr); });
    if (!result) return std::unexpected(std::move(result.error()));
    payload = std::move(next);
  }
  return payload;
}

}  // namespace kestrix
