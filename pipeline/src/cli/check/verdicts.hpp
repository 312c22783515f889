#pragma once

// The pieces every failing pass of the check builds its report from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check_passes.hpp"
#include "kestrix/pipeline/render/markup.hpp"
#include "source_spans.hpp"

namespace kestrix::cli::check_detail {

using render::escape_markup;

// The file's name as verdict lines show it: "[dim]{}[/]".
std::string shown_file(const std::string& display_name);

// "[bold red]✗ Check failed:[/] " followed by `rest` (markup whose values are already escaped).
std::string failed_line(std::string_view rest);

// The diagnostic fields that differ from one report to another; the source is the checked file.
struct Report {
  std::string code;
  std::string message;
  render::SourceSpan span;
  std::vector<render::Label> labels;
  std::vector<std::string> help;
};

// A failure shown as one diagnostic against the file named `display_name`.
CheckFailure diagnosed(const std::string& display_name, Report report, std::vector<std::string> lines,
                       std::string error);

// A report with one red label at its span and one help line.
Report single_label(std::string code, std::string message, render::SourceSpan span, std::string label,
                    std::string help);

render::Diagnostic make_diagnostic(const std::string& display_name, Report report);

CheckFailure plain_error(std::string error);

// Between two passes: the failure of a check the user interrupted (the entry reports the interrupt,
// not this), or nothing when the check goes on.
std::optional<CheckFailure> stopped_by_interrupt();

}  // namespace kestrix::cli::check_detail
