#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/render/console.hpp"

// The one entry from the parsed command line into the command handlers.
namespace kestrix::cli {

// A failed command: one message (the syntax errors of prep: several lines), printed by the caller
// as "Error: {}".
struct CommandError {
  std::string message;
};

using CommandResult = std::expected<void, CommandError>;

// A failed command result with this message.
inline std::unexpected<CommandError> command_failure(std::string message) {
  return std::unexpected(CommandError{std::move(message)});
}

using Root = std::filesystem::path;

// The handler of each command. The dispatcher resolves the cache roots a handler works on (the
// command's path option, else the environment, else the home folder) and passes them in; a
// handler reads the release repository itself, at the point its command needs it. Regular output
// goes to console.out, one line at a time; a handler prints nothing about its own failure.
// An empty slot answers its command with an error.
struct Handlers {
  std::function<CommandResult(const PluginCommand::Search&, Console&)> plugins_search{};
  std::function<CommandResult(const PluginCommand::Install&, const Root& plugins_root, Console&)>
      plugins_install{};
  std::function<CommandResult(const Root& plugins_root, Console&)> plugins_list{};
  std::function<CommandResult(const Root& plugins_root, Console&)> plugins_clean{};
  std::function<CommandResult(const CliCommand::Prep&, const Root& actions_root, const Root& plugins_root,
                              Console&)>
      prep{};
  std::function<CommandResult(const Root& actions_root, Console&)> clean{};
  std::function<CommandResult(const CliCommand::Spec&, const Root& actions_root, Console&)> spec{};
  std::function<CommandResult(const CliCommand::Search&, Console&)> search{};
  std::function<CommandResult(const Root& actions_root, Console&)> list{};
  std::function<CommandResult(const CliCommand::Install&, const Root& actions_root, Console&)> install{};
  // Gets its path options as given: absent stays absent.
  std::function<CommandResult(const CliCommand::Check&, Console&)> check{};
};

// The handlers of this build (handlers.cpp registers them).
const Handlers& default_handlers();

// Runs the handler of the command's variant on the calling thread. The environment is read afresh
// on every call.
CommandResult run_command(CliCommand command, Console& console,
                          const Handlers& handlers = default_handlers());

// The repository to download from, before validation: KESTRIX_REPO exactly as set (even empty or
// blank) when it is valid UTF-8, else "Vennoak/Kestrix".
std::string release_repository();

}  // namespace kestrix::cli
