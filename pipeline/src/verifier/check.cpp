#include "kestrix/pipeline/verifier/check.hpp"

#include <fmt/format.h>

#include <utility>

#include "access_types.hpp"
#include "check_coverage.hpp"
#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/pipeline/verifier/argument_texts.hpp"
#include "kestrix/pipeline/verifier/types.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/number_text.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

using Variant = PayloadType::Variant;

// An action's answer as the report keeps it.
struct Verdict {
  ShapeStatus status;
  std::string detail;
  ValueDesc output;
};

std::string joined_reasons(const ffi::FfiVec& reasons) {
  std::string text;
  const auto* items = static_cast<const ffi::FfiString*>(reasons.data);
  for (std::uint64_t i = 0; i < reasons.length; ++i) {
    if (i != 0) text += "; ";
    text += text_view(items[i]);
  }
  return text;
}

// Reads a checked answer and releases it, each part through its own table: the contract or output
// description is kept for the report, and a Ready answer's prepared state is released here, since
// process is never called. The action's own bytes in it belong to the action. The answer is
// released on every way out, also when the report's copy of a text finds no memory.
Verdict read_answer(ffi::ShapecheckResult& result) {
  struct Release {
    ffi::ShapecheckResult& result;
    ~Release() { shapecheck_result_destroy(result); }
  } release{result};
  switch (result.tag) {
    case ffi::FFI_SHAPECHECK_INVALID:
      return Verdict{ShapeStatus::Invalid, std::string(text_view(result.u.invalid)),
                     ValueDesc::unconstrained()};
    case ffi::FFI_SHAPECHECK_DEFERRED:
      return Verdict{
          ShapeStatus::Deferred, joined_reasons(result.u.deferred.reasons),
          ValueDesc::adopt(std::exchange(result.u.deferred.output, ValueDesc::unconstrained().release()))};
    default:
      return Verdict{
          ShapeStatus::Ready, "Shape contract satisfied",
          ValueDesc::adopt(std::exchange(result.u.ready.contract, ValueDesc::unconstrained().release()))};
  }
}

// The type of a variable reference: the variable's type refined by the reference's bracket groups.
std::expected<PayloadType, std::string> variable_type(const ShapeReport& report, const TypeEnv& env,
                                                      const VarRef& ref, LocationId step) {
  const PayloadType* found = env.find(ref.name);
  if (found == nullptr) {
    return std::unexpected(
        fmt::format("{}: variable '${}' is unavailable", report.locations.text(step), ref.name));
  }
  return infer_access_type(*found, ref);
}

// The evaluation recurses through check_steps_here, check_each and the branch coverage, so whatever
// is inlined into them stays on the stack once per level of nesting; the work of one step is kept out
// of their frames.
[[gnu::noinline]] ShapeDone check_call(ShapeReport& report, const Step::Call& call, StreamType& stream,
                                       TypeEnv& env, const ActionLookup& actions, LocationId step) {
  std::span<const SyntaxValue> arguments = call.positional;
  if (!stream && !arguments.empty()) {
    if (const auto* var = std::get_if<SyntaxValue::Var>(&arguments.front().data)) {
      // Without a stream, a leading variable is the action's input, not one of its arguments.
      auto type = variable_type(report, env, var->ref, step);
      if (!type) return std::unexpected(std::move(type.error()));
      stream = std::move(*type);
      arguments = arguments.subspan(1);
    }
  }
  const ActionEntries* action = actions.find(call.name);
  if (action == nullptr || action->shapecheck == nullptr) {
    return std::unexpected(fmt::format("Action '{}' not loaded", call.name));
  }
  // The stream type is described once however many calls read it; each call hands its action a copy
  // of that description, which the action takes over.
  const DescId input = stream ? report.descs.describe(*stream) : report.descs.add(ValueDesc::unconstrained());
  ffi::ShapecheckResult result;
  auto answer = call_shapecheck(result, call.name, action->shapecheck, report.descs.descriptor(input),
                                shapecheck_args(arguments, call.named));
  // A broken answer is reported the way a run reports it, as a refusal with the call protocol's text.
  Verdict verdict =
      answer ? read_answer(result)
             : Verdict{ShapeStatus::Invalid, std::move(answer.error()), ValueDesc::unconstrained()};
  const DescId output = report.descs.add(std::move(verdict.output), input);
  stream = report.descs.type(output);
  report.rows.push_back(ShapeReportRow{.location = step,
                                       .action = call.name,
                                       .detail = std::move(verdict.detail),
                                       .input = input,
                                       .output = output,
                                       .status = verdict.status});
  // One call may take milliseconds (the copy of a deep description it owns, the action's own work),
  // far longer than the steps between two polls: the command's check is asked after every one.
  return stop_if_interrupted();
}

std::optional<std::size_t> known_rank(const PayloadType& type) {
  if (type.variant == Variant::Scalar) return 0;
  if (type.variant == Variant::Tensor && type.spec) return type.spec->size();
  return std::nullopt;
}

// Kinds an each body must keep; Scalar and Tensor are one kind, told apart by rank.
enum class LoopKind { Bytes, Image, Audio, Composite, Numeric, None };

LoopKind loop_kind(Variant variant) {
  switch (variant) {
    case Variant::Bytes:
      return LoopKind::Bytes;
    case Variant::Image:
      return LoopKind::Image;
    case Variant::Audio:
      return LoopKind::Audio;
    case Variant::Composite:
    case Variant::CompositeOf:
      return LoopKind::Composite;
    case Variant::Scalar:
    case Variant::Tensor:
      return LoopKind::Numeric;
    default:
      return LoopKind::None;
  }
}

bool keeps_kind_and_rank(const PayloadType& element, const PayloadType& result) {
  if (element.variant == Variant::Unknown || result.variant == Variant::Unknown) return true;
  const LoopKind kind = loop_kind(element.variant);
  if (kind == LoopKind::None || kind != loop_kind(result.variant)) return false;
  if (kind != LoopKind::Numeric) return true;
  const auto element_rank = known_rank(element);
  const auto result_rank = known_rank(result);
  return !element_rank || !result_rank || *element_rank == *result_rank;
}

// The type of the loop variable of an each that `stream` enters.
[[gnu::noinline]] std::expected<PayloadType, std::string> each_element(const ShapeReport& report,
                                                                       const StreamType& stream,
                                                                       LocationId step) {
  if (!stream) return std::unexpected(fmt::format("{}: each requires input", report.locations.text(step)));
  auto element = loop_element_type(*stream);
  if (element) return element;
  const Variant variant = stream->variant;
  const bool shapeless =
      !stream->spec && (variant == Variant::Tensor || variant == Variant::Image || variant == Variant::Audio);
  if (!shapeless) return std::unexpected(fmt::format("{}: {}", report.locations.text(step), element.error()));
  // Without a rank the loop variable is the same kind, of no known shape either.
  return variant == Variant::Tensor  ? PayloadType::tensor()
         : variant == Variant::Image ? PayloadType::image()
                                     : PayloadType::audio();
}

// The stream after an each whose body turned `element` into `body`.
[[gnu::noinline]] ShapeDone each_result(const ShapeReport& report, const PayloadType& element,
                                        const StreamType& body, StreamType& stream, LocationId step) {
  if (!body) {
    stream.reset();
    return {};
  }
  if (!keeps_kind_and_rank(element, *body)) {
    return std::unexpected(
        fmt::format("{}: each body must preserve its payload kind and rank", report.locations.text(step)));
  }
  stream = each_result_type(*stream, *body);
  return {};
}

// Out of check_steps_here's frame too, which every level of an if holds as well.
[[gnu::noinline]] ShapeDone check_each(ShapeReport& report, const Step::Each& each, StreamType& stream,
                                       TypeEnv& env, const ActionLookup& actions, LocationId step) {
  auto element = each_element(report, stream, step);
  if (!element) return std::unexpected(std::move(element.error()));
  TypeEnv::Scope body_scope(env);  // taps inside the body are not seen after the step
  env.store(each.variable, *element);
  StreamType body = *element;
  auto done = check_step_list(report, each.body, body, env, actions,
                              report.locations.child(step, "each $" + each.variable));
  if (!done) return done;
  body_scope.close();
  return each_result(report, *element, body, stream, step);
}

// A step that holds no other steps.
[[gnu::noinline]] ShapeDone check_plain_step(ShapeReport& report, const Step& step, StreamType& stream,
                                             TypeEnv& env, const ActionLookup& actions, LocationId location) {
  if (const auto* call = std::get_if<Step::Call>(&step.data)) {
    return check_call(report, *call, stream, env, actions, location);
  }
  if (const auto* tap = std::get_if<Step::Tap>(&step.data)) {
    if (stream) env.store(tap->name, *stream);
    return {};
  }
  const auto& source = std::get<Step::VarSource>(step.data);
  auto type = variable_type(report, env, source.var_ref, location);
  if (!type) return std::unexpected(std::move(type.error()));
  stream = std::move(*type);
  return {};
}

ShapeDone check_step(ShapeReport& report, const Step& step, StreamType& stream, TypeEnv& env,
                     const ActionLookup& actions, LocationId location) {
  if (const auto* each = std::get_if<Step::Each>(&step.data)) {
    return check_each(report, *each, stream, env, actions, location);
  }
  if (!std::holds_alternative<Step::If>(step.data) && !std::holds_alternative<Step::Route>(step.data)) {
    return check_plain_step(report, step, stream, env, actions, location);
  }
  return check_branch_coverage(report, step, stream, env, actions, location);
}

ShapeDone check_steps_here(ShapeReport& report, const Flow& flow, StreamType& stream, TypeEnv& env,
                           const ActionLookup& actions, LocationId flow_location) {
  for (std::size_t i = 0; i < flow.steps.size(); ++i) {
    if (interrupt_polled()) return std::unexpected(std::string(kInterruptedMessage));
    const Step& step = flow.steps[i];
    if (const auto* call = std::get_if<Step::Call>(&step.data); call != nullptr && call->name == "emit")
      continue;
    const LocationId location = report.locations.child(flow_location, "step", i + 1);
    if (auto done = check_step(report, step, stream, env, actions, location); !done) return done;
    report.set_stream_type(location, stream);
  }
  return {};
}

}  // namespace

std::expected<ShapeReport, std::string> check_pipeline_shapes(const Program& program,
                                                              const ActionLookup& actions) {
  // The copies of descriptions handed to the actions, released, wait on this thread for the next
  // copies until the evaluation is done; lists an action keeps and releases later go back at once.
  const ListPoolScope pooled_lists;
  ShapeReport report;
  TypeEnv env;
  param_type_env(program.params, env);
  for (std::size_t i = 0; i < program.flows.size(); ++i) {
    const LocationId location = report.locations.top("Flow", i + 1);
    StreamType stream;
    auto done = check_step_shape(report, program.flows[i], stream, env, actions, location);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return report;
}

ShapeDone check_step_shape(ShapeReport& report, const Flow& flow, StreamType& stream, TypeEnv& env,
                           const ActionLookup& actions, LocationId flow_location) {
  // Blocks nest as deep as the parser allows: every level of the walk enters here.
  return with_stack_guard(
      [&] { return check_steps_here(report, flow, stream, env, actions, flow_location); });
}

ShapeDone check_step_list(ShapeReport& report, const std::vector<Flow>& flows, StreamType& stream,
                          TypeEnv& env, const ActionLookup& actions, LocationId block_location) {
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const LocationId location = report.locations.child(block_location, "flow", i + 1);
    if (auto done = check_step_shape(report, flows[i], stream, env, actions, location); !done) return done;
  }
  return {};
}

void param_type_env(const std::vector<ParamDecl>& params, TypeEnv& env) {
  for (const ParamDecl& param : params) env.store(param.name, annotation_to_type(param.annotation));
}

}  // namespace kestrix
