#pragma once

#include "kestrix/pipeline/cli/dispatcher.hpp"

// The commands on the plugin cache: plugins install, plugins list and plugins clean.
namespace kestrix::cli {

CommandResult install_plugin_command(const PluginCommand::Install& command, const Root& root,
                                     Console& console);
// Every installed plugin, verified, as "{identity} -> {concrete version} [{repository}]" in byte
// order; nothing is printed unless all of them verify.
CommandResult list_plugins(const Root& root, Console& console);
// Removes every plugin's folder: a folder below the root whose name is a name component and that
// holds nothing but plugin cache content (receipts, binaries, their temporary files, the
// release catalogs) or nothing at all. Anything else below the root stays, ".locks" and
// ".objects" included, and no symbolic link is followed.
CommandResult clean_plugins(const Root& root, Console& console);

}  // namespace kestrix::cli
