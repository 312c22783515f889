#include "flow_findings.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/overloaded.hpp"
#include "step_texts.hpp"
#include "verdicts.hpp"

namespace kestrix::cli::check_detail {
namespace {

// The check's loaded actions as the flow walk reads them.
class LoadedActions final : public WalkActions {
 public:
  explicit LoadedActions(const ActionMap& actions) noexcept : actions_(actions), entries_(actions) {}

  const ActionEntries* find(const std::string& name) const override { return entries_.find(name); }

  std::optional<PayloadKind> input_kinds(const std::string& name) const override {
    const auto found = actions_.find(name);
    if (found == actions_.end() || found->second == nullptr) return std::nullopt;
    return found->second->input_kinds;
  }

 private:
  const ActionMap& actions_;
  PipelineActions entries_;
};

class FindingTexts {
 public:
  explicit FindingTexts(const WalkInput& input) : in_(input) {}

  CheckFailure failure(const FlowFinding& found) const {
    switch (found.code) {
      case FlowFinding::Code::UndefinedVariable:
        return undefined_variable(found.name);
      case FlowFinding::Code::ArgumentPiped:
        return argument_piped(found.name);
      case FlowFinding::Code::KindMismatch:
        break;
    }
    return kind_mismatch(found);
  }

 private:
  render::SourceSpan span_of(std::string_view name) const { return find_name_span(in_.source, name); }

  CheckFailure kind_mismatch(const FlowFinding& found) const {
    const std::string& action = found.name;
    const render::SourceSpan at_action = span_of(action);
    const render::SourceSpan at_previous = found.previous.empty() ? at_action : span_of(found.previous);
    const std::string produced = payload_type_text_for_message(*found.stream);
    const std::string accepts = payload_kind_text(found.accepted);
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
};

// The plan's texts of one flow: its input, its steps, and its output (the last tap or emit).
FlowSummary flow_summary(const FlowOutline& outline) {
  FlowSummary summary{outline.source ? var_access_text(*outline.source) : "stream", {}, "-", outline.number};
  summary.chain.reserve(outline.steps.size());
  for (const OutlineStep& step : outline.steps) {
    summary.chain.push_back(plan_step_text(step));
    if (names_output(*step.step)) summary.output = summary.chain.back();
  }
  return summary;
}

}  // namespace

std::expected<std::vector<FlowSummary>, CheckFailure> walk_flows(const WalkInput& input, WalkEnv env) {
  auto outlines =
      kestrix::walk_flows(input.program, LoadedActions(input.actions), input.shapes, std::move(env));
  if (!outlines) {
    return std::unexpected(
        std::visit(Overloaded{
                       [&input](const FlowFinding& found) { return FindingTexts(input).failure(found); },
                       [](const std::string& error) { return plain_error(error); },
                   },
                   outlines.error()));
  }
  std::vector<FlowSummary> summaries;
  summaries.reserve(outlines->size());
  for (const FlowOutline& outline : *outlines) {
    if (interrupt_polled()) return std::unexpected(plain_error(std::string(kInterruptedMessage)));
    summaries.push_back(flow_summary(outline));
  }
  return summaries;
}

}  // namespace kestrix::cli::check_detail
