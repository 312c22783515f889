#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "definition.hpp"

// Matches an argument list against a command definition. Every outcome that is not a match, the help
// and version displays included, comes back as an ArgumentError that knows its stream and exit code.
namespace kestrix::cli {

// Flag: bool; Path: path; Text: string; Count: number.
using ArgumentValue = std::variant<bool, std::filesystem::path, std::string, std::uint64_t>;

// What one command level matched: its arguments by id (flags and defaulted arguments always
// present) and the chosen subcommand with its own matches.
struct ArgumentMatches {
  std::map<std::string, ArgumentValue, std::less<>> values;
  std::string subcommand_name;
  std::unique_ptr<ArgumentMatches> subcommand;

  // Moves a value out; absent when the id was not matched.
  std::optional<ArgumentValue> take(std::string_view id);
};

enum class ArgumentErrorKind {
  DisplayHelp,                               // -h, --help or the help subcommand: standard output, code 0
  DisplayVersion,                            // -V or --version: standard output, code 0
  DisplayHelpOnMissingArgumentOrSubcommand,  // no argument at all where a subcommand is required
  UnknownArgument,
  InvalidSubcommand,
  MissingSubcommand,
  MissingRequiredArgument,
  ArgumentConflict,  // an option given twice
  NoValue,           // an option without its value
  UnexpectedValue,   // a flag given a value
  InvalidValue,
  InvalidUtf8,
};

struct ArgumentError {
  ArgumentErrorKind kind;
  // The command the outcome concerns, from the top: {"kestrix", "plugins", "install"}.
  std::vector<std::string> command_path;
  // The error text after "error: "; empty for the displays.
  std::string message;
  // For DisplayHelp: the long form (--help, help subcommand) rather than the summary form (-h).
  bool long_help = false;
  // For an unknown subcommand or option: the valid word the user most likely meant, as it would be
  // typed ("search", "--path"); empty when none is close.
  std::string suggestion{};

  // Standard output for the displays the user asked for, standard error for everything else.
  bool to_standard_output() const;
  // 0 for the displays the user asked for, 2 for everything else.
  int exit_code() const;
};

// `args` starts with the program name, which is skipped.
std::expected<ArgumentMatches, ArgumentError> match_arguments(const CommandSpec& root,
                                                              std::span<const std::string> args);

// The reader of Count values: decimal digits after at most one "+"; the refusal reasons are
// "invalid digit found in string", "cannot parse integer from empty string" and
// "number too large to fit in target type".
std::expected<std::uint64_t, std::string_view> parse_count(std::string_view text);

}  // namespace kestrix::cli
