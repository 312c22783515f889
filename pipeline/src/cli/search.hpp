#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/console.hpp"

// Offline search over the lists of known actions and plugins built into the program.
namespace kestrix::cli {

struct ShippedAction {
  std::string_view pack;
  std::string_view action;
};

// The known actions of the published packs, grouped by pack.
std::span<const ShippedAction> shipped_action_catalog();
// The known runtime plugins.
std::span<const std::string_view> shipped_plugin_catalog();

struct ActionHit {
  std::string_view pack;
  std::string_view action;
  std::size_t position;  // byte offset of the query's first occurrence in the action name
};

struct PluginHit {
  std::string_view name;
  std::size_t position;
};

// The rows whose action name (or plugin name) holds the already lower-cased query, in list order.
std::vector<ActionHit> search_catalog(std::span<const ShippedAction> catalog, std::string_view query);
std::vector<PluginHit> search_catalog(std::span<const std::string_view> catalog, std::string_view query);

// `search` and `plugins search`: the best `limit` hits, earliest match first, then the shorter
// name, then by name (and pack), one reference with the version latest per line.
CommandResult search_actions(const CliCommand::Search& command, render::Console& console);
CommandResult search_plugins(const PluginCommand::Search& command, render::Console& console);

}  // namespace kestrix::cli
