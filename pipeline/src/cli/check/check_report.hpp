#pragma once

// The report of a passing check: the summary of its setting, the execution plan as a tree of
// stages and flows, the actions table, the verdict and the shape coverage. It shows what would run
// and in which order; it runs nothing.

#include <string>
#include <vector>

#include "check_passes.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/markup_console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

namespace kestrix::cli {

// One text per parameter, in declaration order: "$x: Tensor[rank=2]", "$mode: StrArg = \"fast\""
// (a string default in double quotes, as written), "$gain: FloatArg = 0.5".
std::vector<std::string> param_signature_lines(const std::vector<ParamDecl>& params);

// Prints the report of a passing check; the error "Shape check failed: incompatible action inputs
// or arguments" after printing it when a shape row is Invalid. The summary shows the action cache
// of `path` and the settings, and the settings' repository.
CommandResult print_check_report(render::MarkupConsole& console, const std::string& display_name,
                                 const OptionalPath& path, const Settings& settings,
                                 const CheckedPipeline& checked);

}  // namespace kestrix::cli
