#pragma once

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

namespace kestrix::cli {

// `kestrix check FILE`: runs the check's passes offline. A failing pass shows its rule and coded
// diagnostics (standard error) and its verdict lines (standard output) and returns its error; a
// passing check prints the report and the shape coverage, and fails only for an Invalid shape row.
// Writes nothing but what loading the actions and plugins writes into the caches (lock files and
// immutable snapshots). The caches are searched as a load with these settings would search them,
// the command's path options first.
CommandResult check_pipeline(const CliCommand::Check& check, const Settings& settings,
                             render::Console& console);

}  // namespace kestrix::cli
