#include "kestrix/pipeline/cli/plugin_cache_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cache_folders.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/release/plugin_install.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix::cli {
namespace {

namespace fs = std::filesystem;

// The verified list line of one receipt file found in a plugin folder.
std::expected<std::string, std::string> verified_line(const fs::path& root, const fs::path& file) {
  auto receipt = read_plugin_receipt(file);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto identity = plugin_identity(receipt->identity.name, receipt->identity.version);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (receipt_path(plugin_path(root, *identity)) != file)
    return std::unexpected(std::string("Plugin receipt is stored under the wrong identity"));
  const std::string shown = format_plugin_identity(*identity);
  auto identity_lock = lock_cache(root, shown, false);
  if (!identity_lock) return std::unexpected(std::move(identity_lock.error()));
  auto verified = read_verified_plugin_receipt(root, *identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return fmt::format("{} -> {} [{}]", shown, verified->receipt.concrete_version,
                     verified->receipt.repository);
}

std::expected<std::vector<std::string>, std::string> verified_lines(const fs::path& root) {
  std::vector<std::string> lines;
  if (!root_exists(root)) return lines;
  auto folders = list_folder(root);
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const FolderEntry& folder : *folders) {
    if (!folder.is_folder() || folder.name().starts_with('.')) continue;
    auto files = list_folder(folder.path);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const FolderEntry& file : *files) {
      const std::string name = utf8::replace_invalid_sequences(file.name());
      if (!file.is_file() || name.find("_plugin-") == std::string::npos || !name.ends_with(".json")) continue;
      auto line = verified_line(root, file.path);
      if (!line) return std::unexpected(std::move(line.error()));
      lines.push_back(std::move(*line));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool is_temporary_file(std::string_view name) {
  return name.starts_with(".tmp");
}

// "{plugin}_plugin-..." ending with a library extension, or that followed by ".json" (its receipt).
bool is_plugin_file(std::string_view plugin, std::string_view name) {
  if (!name.starts_with(fmt::format("{}_plugin-", plugin))) return false;
  if (name.ends_with(".json")) name.remove_suffix(5);
  constexpr std::array<std::string_view, 3> kLibraryEnds{".so", ".dll", ".dylib"};
  return std::any_of(kLibraryEnds.begin(), kLibraryEnds.end(),
                     [&](std::string_view end) { return name.ends_with(end); });
}

// What removing one folder below the plugin root takes: its files first, then its folders, the
// folder itself last. Nothing when it is not a plugin's folder: a name that is no name
// component, or anything inside that an installation does not write there.
using Removals = std::optional<std::vector<fs::path>>;

// A release-catalog folder: its catalogs and temporary files, then the folder.
std::expected<Removals, std::string> catalog_folder_removals(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<fs::path> removals;
  for (const FolderEntry& entry : *entries) {
    const std::string name = entry.name();
    if (!entry.is_file() || !(name.ends_with(".json") || is_temporary_file(name))) return std::nullopt;
    removals.push_back(entry.path);
  }
  removals.push_back(folder);
  return removals;
}

std::expected<Removals, std::string> plugin_folder_removals(const FolderEntry& folder) {
  const std::string plugin = folder.name();
  if (!folder.is_folder() || plugin.starts_with('.') || !is_name_component(plugin)) return std::nullopt;
  auto entries = list_folder(folder.path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<fs::path> files;
  std::vector<fs::path> catalogs;
  for (const FolderEntry& entry : *entries) {
    const std::string name = entry.name();
    if (entry.is_file() && (is_plugin_file(plugin, name) || is_temporary_file(name))) {
      files.push_back(entry.path);
    } else if (entry.is_folder() && name == ".catalogs") {
      auto removals = catalog_folder_removals(entry.path);
      if (!removals || !*removals) return removals;
      catalogs = std::move(**removals);
    } else {
      return std::nullopt;
    }
  }
  files.insert(files.end(), catalogs.begin(), catalogs.end());
  files.push_back(folder.path);
  return files;
}

}  // namespace

CommandResult install_plugin_command(const PluginCommand::Install& command, const Root& root,
                                     Console& console) {
  const std::size_t slash = command.plugin.find('/');
  if (slash == std::string::npos)
    return command_failure("Plugin version is required; use name/version or name/latest");
  auto identity = plugin_identity(std::string_view(command.plugin).substr(0, slash),
                                  std::string_view(command.plugin).substr(slash + 1));
  if (!identity) return command_failure(std::move(identity.error()));
  auto repository = validate_repository(release_repository());
  if (!repository) return command_failure(std::move(repository.error()));
  auto release = find_release(*repository, kPluginsKind, identity->name(), identity->version());
  if (!release) return command_failure(std::move(release.error()));
  auto downloaded = install_plugin(*repository, root, *identity, *release, command.force);
  if (!downloaded) return command_failure(std::move(downloaded.error()));
  console.out.line(fmt::format("{} -> {}: {}", format_plugin_identity(*identity),
                               release->catalog.concrete_version,
                               *downloaded ? "downloaded and verified" : "checksum verified"));
  return {};
}

CommandResult list_plugins(const Root& root, Console& console) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return command_failure(std::move(maintenance.error()));
  auto lines = verified_lines(root);
  if (!lines) return command_failure(std::move(lines.error()));
  if (lines->empty()) console.out.line(fmt::format("No plugins installed in {}", root.native()));
  for (const std::string& line : *lines) console.out.line(line);
  return {};
}

CommandResult clean_plugins(const Root& root, Console& console) {
  auto maintenance = lock_cache(root, kMaintenanceLock, false);
  if (!maintenance) return command_failure(std::move(maintenance.error()));
  if (root_exists(root)) {
    auto folders = list_folder(root);
    if (!folders) return command_failure(std::move(folders.error()));
    for (const FolderEntry& folder : *folders) {
      auto removals = plugin_folder_removals(folder);
      if (!removals) return command_failure(std::move(removals.error()));
      if (!*removals) continue;
      for (const fs::path& path : **removals) {
        if (auto removed = remove_if_present(path); !removed)
          return command_failure(std::move(removed.error()));
      }
    }
  }
  console.out.line(fmt::format("Removed cached plugins from {}", root.native()));
  return {};
}

}  // namespace kestrix::cli
