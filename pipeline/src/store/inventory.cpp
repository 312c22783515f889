#include "kestrix/pipeline/store/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "cache_folders.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os_error.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The folders of the root that hold one pack's or one plugin's files: folders themselves (not
// links) whose name does not start with "." (so neither ".locks" nor ".objects"); none for a
// missing root.
std::expected<std::vector<FolderEntry>, std::string> artifact_folders(const fs::path& root) {
  std::vector<FolderEntry> folders;
  if (!root_exists(root)) return folders;
  auto entries = list_folder(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (FolderEntry& entry : *entries) {
    if (entry.is_folder() && !entry.name().starts_with('.')) folders.push_back(std::move(entry));
  }
  return folders;
}

// ---- Actions ----

// The receipts of one pack folder.
std::expected<void, std::string> collect_pack_receipts(const fs::path& root, const fs::path& pack_folder,
                                                       std::vector<InstalledAction>& found) {
  auto entries = list_folder(pack_folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (!entry.is_file() || entry.path.extension() != ".json") continue;
    auto receipt = read_action_receipt(entry.path);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const auto& fields = receipt->identity;
    auto identity = canonical_identity(fields.pack, fields.version, fields.action, fields.platform);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (receipt_path(artifact_path(root, *identity)) != entry.path)
      return std::unexpected(fmt::format("Receipt path mismatch at {}", entry.path.native()));
    found.push_back({std::move(*identity), std::move(*receipt)});
  }
  return {};
}

// Every "*.json" file in the ".catalogs" folder of each folder of the root.
std::expected<void, std::string> remove_catalogs(const fs::path& root) {
  auto entries = list_folder(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    const fs::path catalogs = entry.path / ".catalogs";
    if (!entry.is_folder() || !is_real_folder(catalogs)) continue;
    auto catalog_files = list_folder(catalogs);
    if (!catalog_files) return std::unexpected(std::move(catalog_files.error()));
    for (const FolderEntry& file : *catalog_files) {
      if (file.is_folder() || file.path.extension() != ".json") continue;
      if (auto removed = remove_if_present(file.path); !removed) return removed;
    }
  }
  return {};
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Every file of every snapshot folder under ".objects"; a file the system refuses to remove for
// want of permission stays, with its folder. Folders left empty go.
std::expected<void, std::string> remove_snapshots(const fs::path& root) {
  const fs::path objects = root / ".objects";
  if (!is_real_folder(objects)) return {};
  auto snapshots = list_folder(objects);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  for (const FolderEntry& snapshot : *snapshots) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    if (!snapshot.is_folder()) continue;
    auto files = list_folder(snapshot.path);
    if (!files) return std::unexpected(std::move(files.error()));
    bool emptied = true;
    for (const FolderEntry& file : *files) {
      if (file.is_folder()) {
        emptied = false;
        continue;
      }
      if (std::error_code error = remove_entry(file.path); error) {
        if (!is_permission_denied(error)) return std::unexpected(os_error_text(error));
        emptied = false;
      }
    }
    if (!emptied) continue;
    if (std::error_code error = remove_entry(snapshot.path); error)
      return std::unexpected(os_error_text(error));
  }
  return {};
}

// ---- Plugins ----

// One receipt file found in a plugin folder, in place and verified.
std::expected<InstalledPlugin, std::string> verified_plugin(const fs::path& root, const fs::path& file) {
  auto receipt = read_plugin_receipt(file);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto identity = plugin_identity(receipt->identity.name, receipt->identity.version);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (receipt_path(plugin_path(root, *identity)) != file)
    return std::unexpected(std::string("Plugin receipt is stored under the wrong identity"));
  auto identity_lock = lock_identity(root, *identity);
  if (!identity_lock) return std::unexpected(std::move(identity_lock.error()));
  auto verified = read_verified_plugin_receipt(root, *identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return InstalledPlugin{std::move(*identity), std::move(verified->receipt)};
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

std::expected<std::vector<InstalledAction>, std::string> list_action_receipts(const fs::path& root) {
  auto packs = artifact_folders(root);
  if (!packs) return std::unexpected(std::move(packs.error()));
  std::vector<InstalledAction> found;
  for (const FolderEntry& pack : *packs) {
    if (auto collected = collect_pack_receipts(root, pack.path, found); !collected)
      return std::unexpected(std::move(collected.error()));
  }
  std::sort(found.begin(), found.end(), [](const InstalledAction& a, const InstalledAction& b) {
    return identity_less(a.identity, b.identity);
  });
  return found;
}

std::expected<void, std::string> for_each_installed_action(
    const fs::path& root, const std::function<void(const InstalledAction&)>& each) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto receipts = list_action_receipts(root);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  for (InstalledAction& installed : *receipts) {
    auto identity_lock = lock_identity(root, installed.identity);
    if (!identity_lock) return std::unexpected(std::move(identity_lock.error()));
    auto verified = read_verified_receipt(root, installed.identity);
    if (!verified) return std::unexpected(std::move(verified.error()));
    installed.receipt = std::move(verified->receipt);
    each(installed);
  }
  return {};
}

std::expected<std::vector<InstalledPlugin>, std::string> list_installed_plugins(const fs::path& root) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto folders = artifact_folders(root);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::vector<InstalledPlugin> found;
  for (const FolderEntry& folder : *folders) {
    auto files = list_folder(folder.path);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const FolderEntry& file : *files) {
      const std::string name = utf8::replace_invalid_sequences(file.name());
      if (!file.is_file() || name.find("_plugin-") == std::string::npos || !name.ends_with(".json")) continue;
      auto plugin = verified_plugin(root, file.path);
      if (!plugin) return std::unexpected(std::move(plugin.error()));
      found.push_back(std::move(*plugin));
    }
  }
  // Two identity texts never differ only after one of them ends (each ends with its platform's
  // ")"), so this is also the byte order of any lines that begin with them.
  std::sort(found.begin(), found.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
    return format_plugin_identity(a.identity) < format_plugin_identity(b.identity);
  });
  return found;
}

std::expected<ActionCacheClean, std::string> clean_action_cache(const fs::path& root) {
  if (!root_exists(root)) return ActionCacheClean::Missing;
  auto maintenance = lock_cache(root, kMaintenanceLock, false);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto receipts = list_action_receipts(root);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  for (const InstalledAction& installed : *receipts) {
    if (auto go_on = stop_if_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    const fs::path binary = artifact_path(root, installed.identity);
    for (const fs::path& file : {binary, receipt_path(binary), documentation_path(binary)}) {
      if (auto removed = remove_if_present(file); !removed)
        return std::unexpected(std::move(removed.error()));
    }
  }
  if (auto removed = remove_catalogs(root); !removed) return std::unexpected(std::move(removed.error()));
  if (auto removed = remove_snapshots(root); !removed) return std::unexpected(std::move(removed.error()));
  return ActionCacheClean::Cleaned;
}

std::expected<void, std::string> clean_plugin_cache(const fs::path& root) {
  auto maintenance = lock_cache(root, kMaintenanceLock, false);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  if (!root_exists(root)) return {};
  auto folders = list_folder(root);
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const FolderEntry& folder : *folders) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    auto removals = plugin_folder_removals(folder);
    if (!removals) return std::unexpected(std::move(removals.error()));
    if (!*removals) continue;
    for (const fs::path& path : **removals) {
      if (auto removed = remove_if_present(path); !removed) return removed;
    }
  }
  return {};
}

}  // namespace kestrix
