/*
 * Walks the flows in order, carrying the type of the stream from step to step, and yields one
 * FlowSummary per flow or the first failure met. Each step handler checks what enters the step,
 * sets the type that leaves it and adds to the chain text. Types after calls and each blocks come
 * from the shape report, looked up by flow and step number, while sources and branches work theirs
 * out from the variable environment. That environment is shared by all flows, so a tap in one flow
 * can be read in a later one.
 */
#include "flow_walk.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/cli/check/step_texts.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/pipeline/verifier/access_types.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/verifier/check_coverage.hpp"
#include "verdicts.hpp"

namespace kestrix::cli::check_detail {
namespace {

using WalkResult = std::expected<void, CheckFailure>;

// A stream of these kinds may enter an action that accepts `accepted`: the kinds overlap, or a
// Tensor meets a Composite either way round (a Composite of tensors and a stacked Tensor stand for
// each other).
bool kinds_fit(PayloadKind stream, PayloadKind accepted) {
  // Kinds are bit sets, so one common bit is enough. The two exceptions compare the stream for
  // equality: a stream that is exactly Tensor may enter an action accepting Composite, but one
  // that may be Tensor or some other kind needs a real overlap.
  if ((stream & accepted) != 0) return true;
  if (stream == kind::kTensor && (accepted & kind::kComposite) != 0) return true;
  return stream == kind::kComposite && (accepted & kind::kTensor) != 0;
}

// The walk of a single flow. Call walk first and take_summary once after it, as the latter moves
// the summary out. Changes to the environment remain after the object is gone.
class FlowWalk {
 public:
  FlowWalk(const WalkInput& input, WalkEnv& env, std::size_t number)
      : in_(input), env_(env), lookup_(input.actions) {
    summary_.input = "stream";
    summary_.output = "-";
    summary_.number = number;
  }

  WalkResult walk(const Flow& flow) {
    for (std::size_t j = 0; j < flow.steps.size(); ++j) {
      // The number and the pointer must be set before the visit: the handlers use them to find the
      // recorded type and to reach the whole step. Steps count from 1, so index 0 is "step 1".
      step_number_ = j + 1;
      current_ = &flow.steps[j];
      auto done = std::visit([&](const auto& step) { return this->step(step); }, flow.steps[j].data);
      if (!done) return done;
    }
    return {};
  }

  FlowSummary take_summary() { return std::move(summary_); }

 private:
  // This text is the key into the shape report, for example "Flow 2/step 3", so its wording must
  // match the locations recorded there.
  std::string location() const { return fmt::format("Flow {}/step {}", summary_.number, step_number_); }

  // The stream type the shape evaluation recorded after this step.
  StreamType recorded_stream() const {
    // A location with no record gives an empty type, meaning unknown, and the next call then skips
    // its kind check.
    const StreamType* recorded = in_.shapes.stream_type(location());
    return recorded == nullptr ? StreamType{} : *recorded;
  }

  render::SourceSpan span_of(std::string_view name) const { return find_name_span(in_.source, name); }

  WalkResult step(const Step::Call& call) {
    // Handled before the action lookup, so emit needs no loaded action. The stream type is left as
    // it was.
    if (call.name == "emit") {
      summary_.chain.push_back(emit_step_text(call));
      summary_.output = summary_.chain.back();
      return {};
    }
    // With no typed stream, a variable as first positional argument supplies the type, so the kind
    // check below covers `act($x)` as it does a piped `$x`.
    if (!stream_ && !call.positional.empty()) {
      if (const auto* variable = std::get_if<SyntaxValue::Var>(&call.positional.front().data)) {
        auto first = typed_variable(variable->ref);
        if (!first) return std::unexpected(std::move(first.error()));
      }
    }
    auto found = in_.actions.find(call.name);
    if (found == in_.actions.end() || found->second == nullptr) {
      return std::unexpected(plain_error(fmt::format("Action '{}' not loaded", call.name)));
    }
    const PayloadKind accepted = found->second->input_kinds;
    // The check is skipped for an unknown stream, and also once the shape report holds an invalid
    // row; print_check_report returns its own error for that case.
    if (stream_ && !report_has_invalid(in_.shapes) && !kinds_fit(payload_type_kinds(*stream_), accepted)) {
      return std::unexpected(kind_mismatch(call.name, accepted));
    }
    // Replaced only after the check, which needs the incoming type.
    stream_ = recorded_stream();
    summary_.chain.push_back(call.name);
    previous_ = call.name;
    return {};
  }

  WalkResult step(const Step::Tap& tap) {
    // Stores the type even when it is unknown, so the name still counts as declared for later
    // reads. The stream itself flows on unchanged.
    env_.insert_or_assign(tap.name, stream_);
    summary_.chain.push_back("$" + tap.name);
    summary_.output = summary_.chain.back();
    previous_ = summary_.chain.back();
    return {};
  }

  // Three cases by entry: no entry is an undefined variable, an Arg type may not flow, and an
  // entry without a type is allowed but leaves the stream unknown.
  WalkResult step(const Step::VarSource& source) {
    const VarRef& ref = source.var_ref;
    auto entry = env_.find(ref.name);
    if (entry == env_.end()) return std::unexpected(undefined_variable(ref.name));
    if (entry->second && entry->second->variant == PayloadType::Variant::Arg) {
      return std::unexpected(argument_piped(ref.name));
    }
    if (!entry->second) {
      stream_.reset();
    } else {
      auto accessed = infer_access_type(*entry->second, ref);
      if (!accessed) return std::unexpected(plain_error(std::move(accessed.error())));
      stream_ = std::move(*accessed);
    }
    // Only a source in first position names the flow's input; otherwise the summary keeps
    // "stream".
    if (step_number_ == 1) summary_.input = var_access_text(ref);
    previous_ = "$" + ref.name;
    return {};
  }

  WalkResult step(const Step::Each& each) {
    std::string body;
    // Joins the body's action names, so two actions a and b read "a >> b".
    for (const std::string& name : action_names(each.body)) body += (body.empty() ? "" : " >> ") + name;
    // The axis label describes the incoming stream, so it has to be made before the recorded type
    // replaces it.
    summary_.chain.push_back(
        fmt::format("each (${}) (parallel, {}) {{ {} }}", each.variable, each_axis_label(stream_), body));
    stream_ = recorded_stream();
    return {};
  }

  WalkResult step(const Step::If&) { return branches(*current_, "if/else"); }
  WalkResult step(const Step::Route&) { return branches(*current_, "route"); }

  // Both arms are walked by the branch coverage from the same environment; afterwards the walk
  // knows the variables every arm taps, with their joined types. Untyped entries (which the
  // coverage's environment cannot hold) stay as they were unless the arms gave them a type.
  WalkResult branches(const Step& step, std::string_view text) {
    TypeEnv typed;
    for (const auto& [name, type] : env_) {
      if (type) typed.store(name, *type);
    }
    // The coverage check needs a report to write its rows to; this one is dropped, and only the
    // joined stream type and the updated `typed` are kept.
    ShapeReport scratch;
    const LocationId at = scratch.locations.top(fmt::format("Flow {}", summary_.number));
    auto joined = check_branch_coverage(scratch, step, stream_, typed, lookup_, at);
    if (!joined) return std::unexpected(plain_error(std::move(joined.error())));
    stream_ = std::move(*joined);
    WalkEnv next;
    // Typed names go in first. As emplace does not overwrite, a formerly untyped variable that
    // gained a type in the arms keeps it, and the loop below restores only the rest.
    for (const std::string& name : typed.names()) next.emplace(name, *typed.find(name));
    for (const auto& [name, type] : env_) {
      if (!type) next.emplace(name, std::nullopt);
    }
    env_ = std::move(next);
    summary_.chain.emplace_back(text);
    return {};
  }

  // The stream an action reads from its first argument when nothing flows into it.
  WalkResult typed_variable(const VarRef& ref) {
    // Stricter than a variable source: an entry without a type is an error here, because the
    // caller wants a type for the stream.
    auto entry = env_.find(ref.name);
    if (entry == env_.end() || !entry->second) {
      return std::unexpected(plain_error(fmt::format("Variable '${}' not found", ref.name)));
    }
    auto accessed = infer_access_type(*entry->second, ref);
    if (!accessed) return std::unexpected(plain_error(std::move(accessed.error())));
    stream_ = std::move(*accessed);
    return {};
  }

  // Called only with a known stream, which the message dereferences. If no step has set
  // `previous_`, both labels mark the action.
  CheckFailure kind_mismatch(const std::string& action, PayloadKind accepted) const {
    const render::SourceSpan at_action = span_of(action);
    const render::SourceSpan at_previous = previous_.empty() ? at_action : span_of(previous_);
    const std::string produced = payload_type_text_for_message(*stream_);
    const std::string accepts = payload_kind_text(accepted);
    Report report{
        "E005",
        fmt::format("Data type mismatch: '{}' requires input type {}, but previous step produces {}", action,
                    accepts, produced),
        at_action,
        {{at_previous, fmt::format("Produces {}", produced), render::LabelColor::Blue},
         {at_action, fmt::format("Action '{}' get_input_type() returned {}", action, accepts),
          render::LabelColor::Red}},
        {"Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing."}};
    return diagnosed(in_.display_name, std::move(report),
                     {failed_line(fmt::format("Type mismatch at step '{}' in {}.", escape_markup(action),
                                              shown_file(in_.display_name)))},
                     "Type mismatch error");
  }

  CheckFailure undefined_variable(const std::string& name) const {
    return diagnosed(
        in_.display_name,
        single_label(
            "E004", fmt::format("Undefined variable access: '${}'", name), span_of("$" + name),
            fmt::format("Variable '${}' is read before being declared or assigned", name),
            fmt::format("Declare '${}' as a parameter with 'accept ${}' or tap it from an earlier flow.",
                        name, name)),
        {failed_line(fmt::format("Undefined variable '${}' in {}.", escape_markup(name),
                                 shown_file(in_.display_name)))},
        "Undefined variable error");
  }

  CheckFailure argument_piped(const std::string& name) const {
    return diagnosed(
        in_.display_name,
        single_label(
            "E007",
            fmt::format("Parameter '${}' is an argument value and cannot be piped through an action chain",
                        name),
            span_of("$" + name),
            "Argument parameters only flow into action arguments, e.g. resample(rate=$rate)",
            "Use a Scalar, Tensor, Image, Audio, Bytes, or Composite parameter for values that flow."),
        {failed_line(fmt::format("Argument parameter '${}' cannot flow in {}.", escape_markup(name),
                                 shown_file(in_.display_name)))},
        "Argument parameter flow error");
  }

  const WalkInput& in_;
  // Owned by walk_flows and changed in place by taps and branches.
  WalkEnv& env_;
  PipelineActions lookup_;
  FlowSummary summary_;
  // Empty when nothing has flowed yet or when the type is unknown; the handlers do not tell the
  // two apart.
  StreamType stream_;
  std::string previous_;  // the text of the previous step, for a "Produces" label
  std::size_t step_number_ = 0;
  // A visited handler sees only its own alternative, but the branch coverage takes the whole Step,
  // so walk leaves it here. It points into the flow being walked.
  const Step* current_ = nullptr;
};

}  // namespace

// `env` is a copy that lives across the loop, starting with the parameters and growing with each
// flow's taps. A variable tapped only in flow 2 is therefore undefined in flow 1. A program
// without flows gives an empty list.
std::expected<std::vector<FlowSummary>, CheckFailure> walk_flows(const WalkInput& input, WalkEnv env) {
  std::vector<FlowSummary> summaries;
  for (std::size_t i = 0; i < input.program.flows.size(); ++i) {
    FlowWalk walk(input, env, i + 1);
    auto walked = walk.walk(input.program.flows[i]);
    if (!walked) return std::unexpected(std::move(walked.error()));
    summaries.push_back(walk.take_summary());
  }
  return summaries;
}

}  // namespace kestrix::cli::check_detail
