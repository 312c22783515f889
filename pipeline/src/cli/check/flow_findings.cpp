/*
 * Connects the shared flow walk to the check: it lends the walk the loaded actions, then turns its
 * result into what the check shows. A finding goes through flow_failure and a plain error text
 * through plain_error; on success each outline becomes a FlowSummary, in flow order.
 */
#include "flow_findings.hpp"

#include <optional>
#include <utility>

#include "finding_texts.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/overloaded.hpp"
#include "step_texts.hpp"
#include "verdicts.hpp"

namespace kestrix::cli::check_detail {
namespace {

// The check's loaded actions as the flow walk reads them.
class LoadedActions final : public WalkActions {
 public:
  // Keeps only a reference, so the map has to outlive this object; here it is a temporary that
  // lives for one call of the walk.
  explicit LoadedActions(const ActionMap& actions) noexcept : actions_(actions) {}

  std::optional<PayloadKind> input_kinds(const std::string& name) const override {
    const auto found = actions_.find(name);
    // An unknown name and an entry with a null action are treated alike: neither has input kinds
    // to report.
    if (found == actions_.end() || found->second == nullptr) return std::nullopt;
    return found->second->input_kinds;
  }

 private:
  const ActionMap& actions_;
};

// The plan's texts of one flow: its input, its steps, and its output (the last tap or emit).
FlowSummary flow_summary(const FlowOutline& outline) {
  FlowSummary summary{outline.source ? var_access_text(*outline.source) : "stream", {}, "-", outline.number};
  summary.chain.reserve(outline.steps.size());
  for (const OutlineStep& step : outline.steps) {
    summary.chain.push_back(plan_step_text(step));
    // Each later match overwrites the earlier one, and a flow without a match keeps "-".
    if (names_output(*step.step)) summary.output = summary.chain.back();
  }
  return summary;
}

}  // namespace

std::expected<std::vector<FlowSummary>, CheckFailure> walk_flows(const WalkInput& input, WalkEnv env) {
  auto outlines =
      kestrix::walk_flows(input.program, LoadedActions(input.actions), input.shapes, std::move(env));
  if (!outlines) {
    return std::unexpected(std::visit(Overloaded{
                                          [&input](const FlowFinding& found) {
                                            return flow_failure(input.source, found, input.display_name);
                                          },
                                          [](const std::string& error) { return plain_error(error); },
                                      },
                                      outlines.error()));
  }
  std::vector<FlowSummary> summaries;
  summaries.reserve(outlines->size());
  for (const FlowOutline& outline : *outlines) {
    // Polled before each flow, so an interrupt discards the summaries made so far and returns an
    // error in their place.
    if (interrupt_polled()) return std::unexpected(plain_error(std::string(kInterruptedMessage)));
    summaries.push_back(flow_summary(outline));
  }
  return summaries;
}

}  // namespace kestrix::cli::check_detail
