/*
 * Runs the commands that install, list and clean cached plugins, each a thin layer that calls
 * release or store code and turns the answer into console lines. A failure ends the command at
 * once, with the error's text handed back through command_failure. Results go to console.out,
 * while download progress and notes on kept folders go to console.err, so the two can be told
 * apart.
 */
#include "plugin_cache_commands.hpp"

#include <fmt/format.h>

#include "download_progress.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/release/plugin_install.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/inventory.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::cli {

CommandResult install_plugin_command(const PluginCommand::Install& command, const Root& root,
                                     const Settings& settings, render::Console& console) {
  const std::size_t slash = command.plugin.find('/');
  if (slash == std::string::npos)
    return command_failure("Plugin version is required; use name/version or name/latest");
  // The split is at the first slash: openblas/latest gives openblas and latest, while a/b/c gives
  // a and b/c, and plugin_identity decides whether the parts are acceptable.
  auto identity = plugin_identity(std::string_view(command.plugin).substr(0, slash),
                                  std::string_view(command.plugin).substr(slash + 1));
  if (!identity) return command_failure(std::move(identity.error()));
  auto source = release_source(settings);
  if (!source) return command_failure(std::move(source.error()));
  auto release = find_release(*source, kPluginsKind, identity->name(), identity->version());
  if (!release) return command_failure(std::move(release.error()));
  auto downloaded = with_download_progress(
      &console.err, format_plugin_identity(*identity), [&](DownloadObserver* observer) {
        return install_plugin(source->repository, root, *identity, *release, command.force, observer);
      });
  if (!downloaded) return command_failure(std::move(downloaded.error()));
  // The concrete version comes from the release that was found, so a request for latest also shows
  // which version it stood for.
  console.out.line(fmt::format("{} -> {}: {}", format_plugin_identity(*identity),
                               release->catalog.concrete_version,
                               *downloaded ? "downloaded and verified" : "checksum verified"));
  return {};
}

CommandResult list_plugins(const Root& root, render::Console& console) {
  auto plugins = list_installed_plugins(root);
  if (!plugins) return command_failure(std::move(plugins.error()));
  // An empty cache is a success with a message of its own; the loop below then prints nothing.
  if (plugins->empty())
    console.out.line(fmt::format("No plugins installed in {}", text::escape_controls(root.native())));
  for (const InstalledPlugin& plugin : *plugins) {
    console.out.line(fmt::format("{} -> {} [{}]", format_plugin_identity(plugin.identity),
                                 plugin.receipt.concrete_version,
                                 text::escape_controls(plugin.receipt.repository)));
  }
  return {};
}

CommandResult clean_plugins(const Root& root, render::Console& console) {
  auto kept = clean_plugin_cache(root);
  if (!kept) return command_failure(std::move(kept.error()));
  // Kept folders do not fail the command: each is named with its reason, and the closing line
  // follows either way.
  for (const KeptFolder& folder : *kept)
    console.err.line(fmt::format("Kept {}: {}", text::escape_controls(folder.path.native()),
                                 text::escape_controls(folder.reason)));
  console.out.line(fmt::format("Removed cached plugins from {}", text::escape_controls(root.native())));
  return {};
}

}  // namespace kestrix::cli
