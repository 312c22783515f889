#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

// What a command handler returns, and the cache root it is given: shared by the handlers and the
// dispatcher that calls them.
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

}  // namespace kestrix::cli
