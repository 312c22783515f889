#pragma once

// The command handlers: the slot of each command, and those this build registers with the
// dispatcher.

#include <functional>

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

namespace kestrix::cli {

// The handler of each command. The dispatcher resolves the cache roots a handler works on (the
// command's path option, else the settings, else the home folder) and passes them in; a handler
// that may reach the release repository (or, for check, searches the caches as a load does) also
// gets the settings, and reads and validates the repository at the point its command needs it.
// Regular output goes to console.out, one line at a time; a handler prints nothing about its own
// failure. An empty slot answers its command with an error.
struct Handlers {
  std::function<CommandResult(const PluginCommand::Search&, render::Console&)> plugins_search{};
  std::function<CommandResult(const PluginCommand::Install&, const Root& plugins_root, const Settings&,
                              render::Console&)>
      plugins_install{};
  std::function<CommandResult(const Root& plugins_root, render::Console&)> plugins_list{};
  std::function<CommandResult(const Root& plugins_root, render::Console&)> plugins_clean{};
  std::function<CommandResult(const CliCommand::Prep&, const Root& actions_root, const Root& plugins_root,
                              const Settings&, render::Console&)>
      prep{};
  std::function<CommandResult(const Root& actions_root, render::Console&)> clean{};
  std::function<CommandResult(const CliCommand::Spec&, const Root& actions_root, const Settings&,
                              render::Console&)>
      spec{};
  std::function<CommandResult(const CliCommand::Search&, render::Console&)> search{};
  std::function<CommandResult(const Root& actions_root, render::Console&)> list{};
  std::function<CommandResult(const CliCommand::Install&, const Root& actions_root, const Settings&,
                              render::Console&)>
      install{};
  // Gets its path options as given: absent stays absent.
  std::function<CommandResult(const CliCommand::Check&, const Settings&, render::Console&)> check{};
};

// The handlers of this build, one per command (handlers.cpp).
const Handlers& default_handlers();

}  // namespace kestrix::cli
