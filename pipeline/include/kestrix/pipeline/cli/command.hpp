#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// The parsed command line: one record per command, its fields named after the command's arguments.
// Paths are kept exactly as typed (neither checked nor made absolute); an absent option stays absent.
namespace kestrix::cli {

using OptionalPath = std::optional<std::filesystem::path>;

// A subcommand of `kestrix plugins`.
struct PluginCommand {
  struct Search {
    std::string query;
    std::uint64_t limit = 5;
    bool operator==(const Search&) const = default;
  };
  struct Install {
    std::string plugin;
    OptionalPath path;
    bool force = false;
    bool operator==(const Install&) const = default;
  };
  struct List {
    OptionalPath path;
    bool operator==(const List&) const = default;
  };
  struct Clean {
    OptionalPath path;
    bool operator==(const Clean&) const = default;
  };
  std::variant<Search, Install, List, Clean> value;
  bool operator==(const PluginCommand&) const = default;
};

// A subcommand of `kestrix`, in the order of the definition and of the help listing.
struct CliCommand {
  struct Plugins {
    PluginCommand command;
    bool operator==(const Plugins&) const = default;
  };
  struct Prep {
    std::filesystem::path file;
    OptionalPath path;
    OptionalPath plugins_path;
    bool force = false;
    bool operator==(const Prep&) const = default;
  };
  struct Clean {
    OptionalPath path;
    bool operator==(const Clean&) const = default;
  };
  struct Spec {
    std::string action;
    bool operator==(const Spec&) const = default;
  };
  struct Search {
    std::string query;
    std::uint64_t limit = 5;
    bool operator==(const Search&) const = default;
  };
  struct List {
    OptionalPath path;
    bool operator==(const List&) const = default;
  };
  struct Install {
    std::string action;
    OptionalPath path;
    bool force = false;
    bool operator==(const Install&) const = default;
  };
  struct Check {
    std::filesystem::path file;
    OptionalPath path;
    OptionalPath plugins_path;
    bool operator==(const Check&) const = default;
  };
  std::variant<Plugins, Prep, Clean, Spec, Search, List, Install, Check> value;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

}  // namespace kestrix::cli
