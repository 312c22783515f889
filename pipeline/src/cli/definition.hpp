#pragma once

#include <span>
#include <string_view>

// The definition of the command `kestrix`: every command and argument with its names, help texts
// and defaults, as constant tables that the argument parser reads.
namespace kestrix::cli {

enum class ValueKind {
  Flag,   // no value; true when given
  Path,   // any argument bytes, kept as typed
  Text,   // a Unicode string: the argument must be valid UTF-8
  Count,  // an unsigned 64-bit number in decimal, optionally after one "+"
};

struct ArgumentSpec {
  std::string_view id{};
  char short_name = '\0';        // '\0': none
  std::string_view long_name{};  // empty: a positional argument
  std::string_view value_name{};
  ValueKind kind = ValueKind::Path;
  bool required = false;
  std::string_view default_value{};  // empty: none; converted like a given value
  std::string_view help{};

  bool positional() const { return long_name.empty(); }
};

struct CommandSpec {
  std::string_view name{};
  std::string_view summary{};           // in the parent's listing and atop the short help (-h)
  std::string_view long_description{};  // empty: none; replaces the summary in the long help (--help)
  std::string_view closing_text{};      // empty: none; after the argument lists in both forms
  std::span<const ArgumentSpec> arguments{};
  std::span<const CommandSpec> subcommands{};
  bool subcommand_required = false;
  bool help_when_empty = false;  // no argument at all: the help, as a usage error
  std::string_view version{};    // empty: no -V/--version
};

// The complete definition of `kestrix`. It is constant data: every call gives the same tables.
const CommandSpec& cli_definition();

}  // namespace kestrix::cli
