#pragma once

// The report of a passing check: the summary of its setting, the execution plan as a tree of
// stages and flows, the actions table, the verdict and the shape coverage. It shows what would run
// and in which order; it runs nothing.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/cli/check/check_passes.hpp"
#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/markup_console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

namespace kestrix::cli {

// The order the flows (0-based, file order) run in, as the plan shows it. A read links a flow only
// to the latest earlier flow that taps the variable; a variable only a later flow taps links nothing.
struct FlowStages {
  std::vector<std::vector<std::size_t>> deps;  // per flow: the earlier flows it waits for, ascending
  // per flow: for each flow it waits for, the variables read from it, in the order the flow reads them
  std::vector<std::map<std::size_t, std::vector<std::string>>> via;
  std::vector<std::vector<std::size_t>> stages;  // each ascending
  std::vector<std::size_t> stage_of;
  std::vector<std::vector<std::size_t>> next;  // per flow: the flows that wait for it, ascending
};

FlowStages flow_stages(const std::vector<Flow>& flows);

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
