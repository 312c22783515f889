#pragma once

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/cli/handlers.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// The one entry from the parsed command line into the command handlers.
namespace kestrix::cli {

// Runs the handler of the command's variant on the calling thread, with the settings its caller
// read for this one command.
CommandResult run_command(CliCommand command, const Settings& settings, render::Console& console,
                          const Handlers& handlers = default_handlers());

}  // namespace kestrix::cli
