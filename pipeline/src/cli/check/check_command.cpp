#include "check_command.hpp"

#include "check_passes.hpp"
#include "check_report.hpp"
#include "kestrix/pipeline/render/diagnostic.hpp"
#include "kestrix/pipeline/render/markup_console.hpp"
#include "kestrix/support/out_of_memory.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {

namespace {

CommandResult check_and_report(const CliCommand::Check& check, const Settings& settings,
                               render::Console& console) {
  render::MarkupConsole out(console.out);
  CheckOutcome outcome = run_check_passes(check, settings);
  if (outcome) return print_check_report(out, check.file.native(), check.path, settings, *outcome);

  const CheckFailure& failure = outcome.error();
  if (!failure.rule.empty()) out.rule(failure.rule);
  const render::SourceIndex source(failure.source);
  for (std::size_t i = 0; i < failure.diagnostics.size(); ++i) {
    // An empty line between reports, so that each reads as one block.
    if (i != 0) console.err.line("");
    render::write_diagnostic(console.err, failure.diagnostics[i], source);
  }
  if (!failure.diagnostics.empty()) out.empty_line();
  for (const std::string& line : failure.lines) out.print(line);
  return std::unexpected(CommandError{failure.error});
}

}  // namespace

CommandResult check_pipeline(const CliCommand::Check& check, const Settings& settings,
                             render::Console& console) {
  // A pipeline is held in several forms at once while it is checked and reported on.
  return or_not_enough_memory("checking " + text::escape_controls(check.file.native()),
                              [&] { return check_and_report(check, settings, console); });
}

}  // namespace kestrix::cli
