#pragma once

#include <functional>

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/cli/handlers.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// The one entry from the parsed command line into the command handlers.
namespace kestrix::cli {

// The handler of each command. The dispatcher resolves the cache roots a handler works on (the
// command's path option, else the settings, else the home folder) and passes them in; a handler
// that may reach the release repository (or, for check, searches the caches as a load does) also
// gets the settings, and reads and validates the repository at the point its command needs it.
// Regular output goes to console.out, one line at a time; a handler prints nothing about its own
// failure. An empty slot answers its command with an error.
struct Handlers {
  std::function<CommandResult(const PluginCommand::Search&, Console&)> plugins_search{};
  std::function<CommandResult(const PluginCommand::Install&, const Root& plugins_root, const Settings&,
                              Console&)>
      plugins_install{};
  std::function<CommandResult(const Root& plugins_root, Console&)> plugins_list{};
  std::function<CommandResult(const Root& plugins_root, Console&)> plugins_clean{};
  std::function<CommandResult(const CliCommand::Prep&, const Root& actions_root, const Root& plugins_root,
                              const Settings&, Console&)>
      prep{};
  std::function<CommandResult(const Root& actions_root, Console&)> clean{};
  std::function<CommandResult(const CliCommand::Spec&, const Root& actions_root, const Settings&, Console&)>
      spec{};
  std::function<CommandResult(const CliCommand::Search&, Console&)> search{};
  std::function<CommandResult(const Root& actions_root, Console&)> list{};
  std::function<CommandResult(const CliCommand::Install&, const Root& actions_root, const Settings&,
                              Console&)>
      install{};
  // Gets its path options as given: absent stays absent.
  std::function<CommandResult(const CliCommand::Check&, const Settings&, Console&)> check{};
};

// Runs the handler of the command's variant on the calling thread, with the settings its caller
// read for this one command.
CommandResult run_command(CliCommand command, const Settings& settings, Console& console,
                          const Handlers& handlers = default_handlers());

}  // namespace kestrix::cli
