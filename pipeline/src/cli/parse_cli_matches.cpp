/*
 * Converts the parser's matches, values looked up by id, into the typed command records that the
 * dispatcher visits. The subcommand's name picks a branch, whose record is filled through Fields
 * and wrapped by finish(), and plugin commands go one level deeper through plugin_command. The ids
 * and value types asked for here must agree with the definition tables. Errors carry the path of
 * the command they concern, from which the usage line is later chosen.
 */
#include "parse_cli_matches.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace kestrix::cli {
namespace {

// Reads the arguments of one chosen subcommand by id, keeping the first missing one as the error.
// Records are built with braced lists, whose elements are read in order, so "first" is the first in
// definition order.
class Fields {
 public:
  // Only a reference to the matches is kept, so they must outlive this object.
  Fields(ArgumentMatches& matches, std::vector<std::string> path)
      : matches_(matches), path_(std::move(path)) {}

  // A value that must be present: required positionals, flags and defaulted counts.
  template <class T>
  T required(std::string_view id) {
    auto value = matches_.take(id);
    // A value of another type counts as missing, so a mismatch with the definition's value kind
    // shows up as this error.
    if (value && std::holds_alternative<T>(*value)) return std::get<T>(std::move(*value));
    if (!error_) {
      error_ = ArgumentError{ArgumentErrorKind::MissingRequiredArgument, path_,
                             fmt::format("the following required argument was not provided: {}", id)};
    }
    // The empty value only lets the braced list be completed; finish() drops the record once an
    // error is kept.
    return T{};
  }

  // Absence is no error here, and neither is a value of another type: both give nullopt.
  OptionalPath optional_path(std::string_view id) {
    auto value = matches_.take(id);
    if (!value || !std::holds_alternative<std::filesystem::path>(*value)) return std::nullopt;
    return std::get<std::filesystem::path>(std::move(*value));
  }

  // The record is built as this call's argument, so all its reads are done before error_ is
  // tested. The error is moved out, so call this once per object.
  template <class Wrapper, class Record>
  std::expected<Wrapper, ArgumentError> finish(Record record) {
    if (error_) return std::unexpected(std::move(*error_));
    return Wrapper{std::move(record)};
  }

 private:
  ArgumentMatches& matches_;
  std::vector<std::string> path_;
  std::optional<ArgumentError> error_;
};

ArgumentError missing_subcommand(const std::vector<std::string>& path) {
  return ArgumentError{ArgumentErrorKind::MissingSubcommand, path,
                       "a subcommand is required but one was not provided"};
}

ArgumentError unrecognized_subcommand(const std::vector<std::string>& path, std::string_view name) {
  return ArgumentError{ArgumentErrorKind::InvalidSubcommand, path,
                       fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// The path is copied, so the caller's stays that of the parent, which an unrecognized subcommand
// is reported against.
std::vector<std::string> below(std::vector<std::string> path, const std::string& name) {
  path.push_back(name);
  return path;
}

// The path is spelled out in full because the nested matches are all this function gets. Its names
// must be those of the definition, or the usage shown with an error would stop at a parent
// command.
std::expected<PluginCommand, ArgumentError> plugin_command(ArgumentMatches& matches) {
  const std::vector<std::string> path{"kestrix", "plugins"};
  if (!matches.subcommand) return std::unexpected(missing_subcommand(path));
  const std::string& name = matches.subcommand_name;
  Fields fields(*matches.subcommand, below(path, name));
  using P = PluginCommand;
  if (name == "search") {
    // If both values were missing, the error would name "query", which is read first.
    return fields.finish<P>(
        P::Search{fields.required<std::string>("query"), fields.required<std::uint64_t>("limit")});
  }
  if (name == "install") {
    // A flag is read as required, so the matches must hold false for it when the user did not give
    // it.
    return fields.finish<P>(P::Install{fields.required<std::string>("plugin"), fields.optional_path("path"),
                                       fields.required<bool>("force")});
  }
  if (name == "list") return fields.finish<P>(P::List{fields.optional_path("path")});
  if (name == "clean") return fields.finish<P>(P::Clean{fields.optional_path("path")});
  // A subcommand added to the definition ends up here until it has a branch above.
  return std::unexpected(unrecognized_subcommand(path, name));
}

}  // namespace

std::expected<Cli, ArgumentError> parse_cli_matches(ArgumentMatches matches) {
  const std::vector<std::string> path{"kestrix"};
  if (!matches.subcommand) return std::unexpected(missing_subcommand(path));
  // This refers into `matches`, which therefore must not be moved from while the branches compare
  // it.
  const std::string& name = matches.subcommand_name;
  Fields fields(*matches.subcommand, below(path, name));
  using C = CliCommand;
  if (name == "plugins") {
    auto command = plugin_command(*matches.subcommand);
    // Passed on unchanged: its path already includes "plugins".
    if (!command) return std::unexpected(std::move(command.error()));
    // No field was read through `fields` in this branch, so finish() only wraps the command.
    return fields.finish<Cli>(CliCommand{C::Plugins{std::move(*command)}});
  }
  if (name == "prep") {
    return fields.finish<Cli>(
        CliCommand{C::Prep{fields.required<std::filesystem::path>("file"), fields.optional_path("path"),
                           fields.optional_path("plugins_path"), fields.required<bool>("force")}});
  }
  if (name == "clean") return fields.finish<Cli>(CliCommand{C::Clean{fields.optional_path("path")}});
  if (name == "spec") return fields.finish<Cli>(CliCommand{C::Spec{fields.required<std::string>("action")}});
  if (name == "search") {
    return fields.finish<Cli>(CliCommand{
        C::Search{fields.required<std::string>("query"), fields.required<std::uint64_t>("limit")}});
  }
  if (name == "list") return fields.finish<Cli>(CliCommand{C::List{fields.optional_path("path")}});
  if (name == "install") {
    return fields.finish<Cli>(
        CliCommand{C::Install{fields.required<std::string>("action"), fields.optional_path("path"),
                              fields.required<bool>("force")}});
  }
  if (name == "check") {
    return fields.finish<Cli>(
        CliCommand{C::Check{fields.required<std::filesystem::path>("file"), fields.optional_path("path"),
                            fields.optional_path("plugins_path")}});
  }
  return std::unexpected(unrecognized_subcommand(path, name));
}

}  // namespace kestrix::cli
