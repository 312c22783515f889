#pragma once

// The pieces every failing pass of the check builds its report from.

#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/cli/check/check_passes.hpp"
#include "kestrix/pipeline/cli/check/source_spans.hpp"

namespace kestrix::cli::check_detail {

// A value placed into markup, so that it prints as it stands.
std::string escape(std::string_view value);

// "[bold red]✗ Check failed:[/] " followed by `rest` (markup whose values are already escaped).
std::string failed_line(std::string_view rest);

// A failure shown as one diagnostic with one red label at `span` and one help line.
CheckFailure diagnosed(Diagnostic diagnostic, std::vector<std::string> lines, std::string error);

Diagnostic single_label(std::string code, std::string message, Span span, std::string label, std::string help);

CheckFailure plain_error(std::string error);

}  // namespace kestrix::cli::check_detail
