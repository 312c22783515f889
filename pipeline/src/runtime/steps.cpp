#include "kestrix/pipeline/runtime/steps.hpp"

#include <fmt/format.h>

#include <span>
#include <type_traits>

#include "kestrix/core_types/payload_copy.hpp"
#include "kestrix/core_types/payload_text.hpp"
#include "kestrix/pipeline/runtime/conditions.hpp"
#include "kestrix/pipeline/runtime/each.hpp"
#include "kestrix/pipeline/verifier/check.hpp"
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

std::string_view emit_name(const Step::Call& call) {
  if (!call.positional.empty()) {
    const std::string* name = text_literal(call.positional.front());
    return name == nullptr ? std::string_view() : *name;
  }
  for (const auto& [key, value] : call.named) {
    if (key == "name") {
      const std::string* name = text_literal(value);
      return name == nullptr ? std::string_view() : *name;
    }
  }
  return {};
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
  auto args = Vec<ffi::FfiString>();
  auto kwargs = Vec<ffi::FfiStringPair>();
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
    args.push_back(copy_text(arg_to_text(value, scope)).release());
  }
  for (const auto& [name, value] : call.named) {
    kwargs.push_back(
        ffi::FfiStringPair{copy_text(name).release(), copy_text(arg_to_text(value, scope)).release()});
  }
  if (!stream) stream.emplace(Payload::data(Vec<std::uint8_t>()));

  const ActionEntries* action = actions.find(call.name);
  if (action == nullptr) {
    return std::unexpected(PipelineError::execution(fmt::format("Action '{}' is not loaded", call.name)));
  }
  if (!args.empty() || !kwargs.empty()) {
    *stream = Payload::with_args(std::move(*stream), std::move(args), std::move(kwargs));
  }
  // In place: a payload is a large record, and chains of small calls pay for every move.
  *stream = run_action(*action, std::move(*stream));
  if (stream->tag() == PayloadTag::Error) {
    return std::unexpected(PipelineError::execution(
        fmt::format("Action '{}' returned error: {}", call.name, text_view(stream->raw().u.error))));
  }
  return {};
}

// The chosen block of an if or route step, or nothing when no block runs.
const std::vector<Flow>* chosen_block(const Step& step, Scope scope, const Payload* stream) {
  if (const auto* branch = std::get_if<Step::If>(&step.data)) {
    if (condition_holds(branch->condition, scope, stream)) return &branch->then_branch;
    return branch->else_branch ? &*branch->else_branch : nullptr;
  }
  const auto& route = std::get<Step::Route>(step.data);
  for (const RouteArm& arm : route.arms) {
    if (condition_holds(arm.condition, scope, stream)) return &arm.body;
  }
  return route.else_arm ? &*route.else_arm : nullptr;
}

// run_steps; with `final_wanted` false the stream payload may be handed over by the last step.
StepResult run_steps_with(const ActionLookup& actions, const std::vector<Step>& steps,
                          std::optional<Payload> initial, Scope scope, std::optional<Payload>& final_payload,
                          EmitSink* sink, bool final_wanted) {
  std::optional<Payload> stream = std::move(initial);
  for (const Step& step : steps) {
    const bool last_use = !final_wanted && &step == &steps.back();
    switch (step.data.index()) {
      case 0: {  // Call
        const auto& call = std::get<Step::Call>(step.data);
        if (call.name == "emit") {
          if (auto emitted = run_emit(call, stream, sink, last_use); !emitted) return emitted;
          break;
        }
        if (auto called = run_call(actions, call, stream, scope); !called) return called;
        break;
      }
      case 1: {  // Tap
        const auto& tap = std::get<Step::Tap>(step.data);
        if (!stream) {
          return std::unexpected(PipelineError::execution(
              fmt::format("Cannot tap into '${}': no active stream payload", tap.name)));
        }
        scope_assign(scope, tap.name, stream_value(stream, last_use));
        break;
      }
      case 2: {  // VarSource
        auto value = eval_var_ref(std::get<Step::VarSource>(step.data).var_ref, scope);
        if (!value) return std::unexpected(std::move(value.error()));
        stream.emplace(std::move(*value));
        break;
      }
      case 3: {  // Each
        if (!stream) return std::unexpected(PipelineError::execution("Loop 'each' requires an input tensor"));
        Payload loop_payload = std::move(*stream);
        stream.reset();
        auto result = run_each_step(actions, std::get<Step::Each>(step.data), std::move(loop_payload), scope);
        if (!result) return std::unexpected(std::move(result.error()));
        stream.emplace(std::move(*result));
        break;
      }
      default: {  // If, Route
        const std::vector<Flow>* block = chosen_block(step, scope, stream ? &*stream : nullptr);
        if (block == nullptr) break;
        auto result = run_chain(actions, *block, std::move(stream), scope);
        if (!result) return std::unexpected(std::move(result.error()));
        stream = std::move(*result);
        break;
      }
    }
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
    // Blocks nest without a limit: every nested level is entered under the stack guard.
    StepResult result = with_stack_guard(
        [&] { return run_steps(actions, flow.steps, std::move(payload), scope, next, nullptr); });
    if (!result) return std::unexpected(std::move(result.error()));
    payload = std::move(next);
  }
  return payload;
}

}  // namespace kestrix
