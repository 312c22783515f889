#pragma once

#include "kestrix/pipeline/cli/command.hpp"
#include "kestrix/pipeline/cli/command_result.hpp"
#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// The commands on the plugin cache: plugins install, plugins list and plugins clean.
namespace kestrix::cli {

CommandResult install_plugin_command(const PluginCommand::Install& command, const Root& root,
                                     const Settings& settings, render::Console& console);
// Every installed plugin, verified, as "{identity} -> {concrete version} [{repository}]" in byte
// order; nothing is printed unless all of them verify.
CommandResult list_plugins(const Root& root, render::Console& console);
// Removes every plugin's folder (clean_plugin_cache) and says so, also for a missing root.
CommandResult clean_plugins(const Root& root, render::Console& console);

}  // namespace kestrix::cli
