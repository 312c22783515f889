#pragma once

// The command line's entry, which the Python module's `kestrix` command calls with the program's
// arguments.

#include <string>
#include <vector>

#include "kestrix/pipeline/cli/dispatcher.hpp"
#include "kestrix/pipeline/render/console.hpp"

namespace kestrix::cli {

// Runs the command line on an argument list that starts with the program name and returns the
// exit code: 0 on success and after the help or version the user asked for, 1 when the command
// failed (after "Error: {}" on console.err), 2 for every other outcome of the argument parser.
// Arguments are bytes: text arguments must be UTF-8, paths may be anything. The settings are read
// from the environment afresh on every call.
int run_cli_main(std::vector<std::string> args, Console& console,
                 const Handlers& handlers = default_handlers());

}  // namespace kestrix::cli
