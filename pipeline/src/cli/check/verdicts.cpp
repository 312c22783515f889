/*
 * Builds the CheckFailure values that a failing pass returns. A Report, for instance one from
 * single_label, goes through diagnosed, which turns it into a Diagnostic and stores it beside the
 * verdict lines and the error text; plain_error carries the error text alone.
 */
#include "verdicts.hpp"

#include "kestrix/support/interrupt.hpp"

namespace kestrix::cli::check_detail {

std::string shown_file(const std::string& display_name) {
  return "[dim]" + escape_markup(display_name) + "[/]";
}

std::string failed_line(std::string_view rest) {
  return "[bold red]✗ Check failed:[/] " + std::string(rest);
}

// The span is used twice, as the report's primary position and as the label's, so both always mark
// the same text.
Report single_label(std::string code, std::string message, render::SourceSpan span, std::string label,
                    std::string help) {
  return Report{std::move(code),
                std::move(message),
                span,
                {render::Label{span, std::move(label), render::LabelColor::Red}},
                {std::move(help)}};
}

render::Diagnostic make_diagnostic(const std::string& display_name, Report report) {
  return render::Diagnostic{
      .severity = render::Severity::Error,
      .code = std::move(report.code),
      .message = std::move(report.message),
      .source_name = display_name,
      .primary = report.span,
      .labels = std::move(report.labels),
      .help = std::move(report.help),
  };
}

CheckFailure diagnosed(const std::string& display_name, Report report, std::vector<std::string> lines,
                       std::string error) {
  // The values are positional, so they must follow the member order of CheckFailure. The
  // diagnostic is added afterwards.
  CheckFailure failure{{}, {}, {}, std::move(lines), std::move(error)};
  failure.diagnostics.push_back(make_diagnostic(display_name, std::move(report)));
  return failure;
}

CheckFailure plain_error(std::string error) {
  return CheckFailure{{}, {}, {}, {}, std::move(error)};
}

// An empty result means no interrupt was requested and the caller may continue.
std::optional<CheckFailure> stopped_by_interrupt() {
  if (!interrupt_requested()) return std::nullopt;
  return plain_error(std::string(kInterruptedMessage));
}

}  // namespace kestrix::cli::check_detail
