#pragma once

// The command line's entry, which the Python module's `kestrix` command calls with the program's
// arguments.

#include <string>
#include <vector>

#include "kestrix/pipeline/cli/dispatcher.hpp"
#include "kestrix/pipeline/render/console.hpp"

namespace kestrix::cli {

// The exit code of a command stopped by an interrupt (128 + SIGINT, as shells report it).
inline constexpr int kInterruptedExitCode = 130;

// Runs the command line on an argument list that starts with the program name and returns the
// exit code: 0 on success and after the help or version the user asked for, 1 when the command
// failed (after "Error: {}" on console.err), 2 for every other outcome of the argument parser,
// kInterruptedExitCode when the thread's interrupt check (kestrix/support/interrupt.hpp) said
// true during the command (nothing more is printed then). A command that runs out of memory
// fails: "Error: not enough memory while {what it was doing}" where a step names it (reading a
// file or a server's answer, checking a pipeline), else "Error: not enough memory".
// Arguments are bytes: text arguments must be UTF-8, paths may be anything. The settings are read
// from the environment afresh on every call.
int run_cli_main(std::vector<std::string> args, render::Console& console,
                 const Handlers& handlers = default_handlers());

}  // namespace kestrix::cli
