#pragma once

// The last section of the check report: how many action steps the static shape evaluation could
// prove, one row per evaluated step, and the steps that need attention with the action's reason.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/render/markup_console.hpp"
#include "kestrix/pipeline/verifier/shape_report.hpp"

namespace kestrix::cli {

// From this console width up, the report's tables keep the column bounds they are given; on
// narrower consoles the bounds give way before the words in the cells are cut
// (render::Table::keep_words).
inline constexpr std::size_t kColumnBoundsWidth = 80;

// Every "/" written " / ": Flow 1/step 2 shows as Flow 1 / step 2.
std::string location_display(std::string_view location);

// The rows that are not Ready, in report order.
std::vector<const ShapeReportRow*> attention_rows(const ShapeReport& report);

// The section's reasons are printed as the action wrote them: line feeds and tabs kept (each line
// with the same indent), other control characters drawn as the markup renderer draws them.
void print_shape_coverage(render::MarkupConsole& console, const ShapeReport& report);

}  // namespace kestrix::cli
