#include "kestrix/pipeline/store/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/files.hpp"
#include "kestrix/support/os/folder_walk.hpp"
#include "kestrix/support/os/folders.hpp"
#include "kestrix/support/os/os_error.hpp"
#include "kestrix/support/platform.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// The system's error as the inventory reports it.
std::unexpected<std::string> failure(const OsError& error) {
  return std::unexpected(os_error_text(error.code));
}

// The root opened (it may itself be a link: the user chose it), or none when it is missing.
std::expected<std::optional<FileDescriptor>, std::string> open_root(const fs::path& root) {
  if (!root_exists(root)) return std::optional<FileDescriptor>();
  auto folder = open_folder(root);
  if (!folder) return failure(folder.error());
  return std::optional<FileDescriptor>(std::move(*folder));
}

// Removes the file or link `name` of `folder` when it is there.
std::expected<void, std::string> remove_if_present_at(const FileDescriptor& folder, const std::string& name) {
  if (auto removed = remove_file_at(folder, name);
      !removed && removed.error().code != std::errc::no_such_file_or_directory)
    return failure(removed.error());
  return {};
}

// The folder `name` of `parent`, or none when it is no folder of its own (a link, a file, gone).
std::expected<std::optional<FileDescriptor>, std::string> open_subfolder(const FileDescriptor& parent,
                                                                         const std::string& name) {
  auto folder = open_folder_at(parent, name);
  if (folder) return std::optional<FileDescriptor>(std::move(*folder));
  if (is_not_a_folder(folder.error())) return std::optional<FileDescriptor>();
  return failure(folder.error());
}

std::expected<std::vector<FolderItem>, std::string> list_items(const FileDescriptor& folder) {
  auto items = list_folder_at(folder);
  if (!items) return failure(items.error());
  return std::move(*items);
}

// Whether the entry of the root is a name folder, the folder of one pack's or one plugin's files,
// named by that name: a folder itself (not a link) whose name does not start with "." (so neither
// ".locks" nor ".objects", the cache's own).
bool is_name_folder(const FolderItem& entry) {
  return entry.is_folder() && !entry.name.starts_with('.');
}

// Hands `each` the name and the open folder of every name folder of the root, each opened
// without following a link; nothing for a missing root. The first failure ends the walk.
std::expected<void, std::string> for_each_name_folder(
    const fs::path& root,
    const std::function<std::expected<void, std::string>(const std::string&, const FileDescriptor&)>& each) {
  auto root_folder = open_root(root);
  if (!root_folder) return std::unexpected(std::move(root_folder.error()));
  if (!*root_folder) return {};
  auto entries = list_items(**root_folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderItem& entry : *entries) {
    if (!is_name_folder(entry)) continue;
    auto folder = open_subfolder(**root_folder, entry.name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) continue;
    if (auto done = each(entry.name, **folder); !done) return done;
  }
  return {};
}

bool has_json_extension(const std::string& name) {
  return fs::path(name).extension() == ".json";
}

// ---- Actions ----

// The receipts of the open pack folder `pack` of the root.
std::expected<void, std::string> collect_pack_receipts(const fs::path& root, const std::string& pack,
                                                       const FileDescriptor& folder,
                                                       std::vector<InstalledAction>& found) {
  auto entries = list_items(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderItem& entry : *entries) {
    if (!entry.is_file() || !has_json_extension(entry.name)) continue;
    const fs::path path = root / pack / entry.name;
    auto receipt = read_action_receipt(path);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const auto& fields = receipt->identity;
    auto identity = canonical_identity(fields.pack, fields.version, fields.action, fields.platform);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (receipt_path(artifact_path(root, *identity)) != path)
      return std::unexpected(
          fmt::format("Receipt path mismatch at {}", text::escape_controls(path.native())));
    found.push_back({std::move(*identity), std::move(*receipt)});
  }
  return {};
}

// The binary, receipt and documentation of each listed action, through its pack's folder.
std::expected<void, std::string> remove_installed_actions(const FileDescriptor& root,
                                                          const std::vector<InstalledAction>& installed) {
  for (const InstalledAction& action : installed) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    auto pack = open_subfolder(root, action.identity.pack());
    if (!pack) return std::unexpected(std::move(pack.error()));
    if (!*pack) continue;
    const std::string binary = artifact_asset_name(action.identity);
    for (const std::string& name : {binary, binary + ".json", binary + ".SPEC.md"}) {
      if (auto removed = remove_if_present_at(**pack, name); !removed) return removed;
    }
  }
  return {};
}

// Every "*.json" entry in the ".catalogs" folder of each folder of the root.
std::expected<void, std::string> remove_catalogs(const FileDescriptor& root) {
  auto entries = list_items(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderItem& entry : *entries) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    if (!entry.is_folder()) continue;
    auto pack = open_subfolder(root, entry.name);
    if (!pack) return std::unexpected(std::move(pack.error()));
    if (!*pack) continue;
    auto catalogs = open_subfolder(**pack, ".catalogs");
    if (!catalogs) return std::unexpected(std::move(catalogs.error()));
    if (!*catalogs) continue;
    auto catalog_files = list_items(**catalogs);
    if (!catalog_files) return std::unexpected(std::move(catalog_files.error()));
    for (const FolderItem& file : *catalog_files) {
      if (file.is_folder() || !has_json_extension(file.name)) continue;
      if (auto removed = remove_if_present_at(**catalogs, file.name); !removed) return removed;
    }
  }
  return {};
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Every file of every snapshot folder under ".objects"; a file the system refuses to remove for
// want of permission stays, with its folder. Folders left empty go.
std::expected<void, std::string> remove_snapshots(const FileDescriptor& root) {
  auto objects = open_subfolder(root, ".objects");
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (!*objects) return {};
  auto snapshots = list_items(**objects);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  for (const FolderItem& snapshot : *snapshots) {
    if (auto go_on = stop_if_interrupted(); !go_on) return go_on;
    if (!snapshot.is_folder()) continue;
    auto folder = open_subfolder(**objects, snapshot.name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) continue;
    auto files = list_items(**folder);
    if (!files) return std::unexpected(std::move(files.error()));
    bool emptied = true;
    for (const FolderItem& file : *files) {
      if (file.is_folder()) {
        emptied = false;
        continue;
      }
      if (auto removed = remove_file_at(**folder, file.name); !removed) {
        if (!is_permission_denied(removed.error().code)) return failure(removed.error());
        emptied = false;
      }
    }
    if (!emptied) continue;
    if (auto removed = remove_folder_at(**objects, snapshot.name); !removed) return failure(removed.error());
  }
  return {};
}

// ---- Plugins ----

// One receipt file found in a plugin folder, in place and verified. Its path, its lock and the
// identity asked for are the receipt's own fields as written (another platform's receipt at its
// own path included); checking them is the verifying reader's business.
std::expected<InstalledPlugin, std::string> verified_plugin(const fs::path& root, const fs::path& file) {
  auto receipt = read_plugin_receipt(file);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  const PluginIdentityFields& identity = receipt->identity;
  if (receipt_path(plugin_path(root, identity)) != file)
    return std::unexpected(std::string("Plugin receipt is stored under the wrong identity"));
  auto identity_lock = lock_identity(root, identity);
  if (!identity_lock) return std::unexpected(std::move(identity_lock.error()));
  auto verified = read_verified_plugin_receipt(root, identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return InstalledPlugin{identity, std::move(verified->receipt)};
}

// The verified plugins of the open folder `name` of the root, from their receipts
// ("..._plugin-...json").
std::expected<void, std::string> collect_plugin_receipts(const fs::path& root, const std::string& name,
                                                         const FileDescriptor& folder,
                                                         std::vector<InstalledPlugin>& found) {
  auto files = list_items(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const FolderItem& file : *files) {
    const std::string shown = utf8::replace_invalid_sequences(file.name);
    if (!file.is_file() || shown.find("_plugin-") == std::string::npos || !shown.ends_with(".json")) continue;
    auto plugin = verified_plugin(root, root / name / file.name);
    if (!plugin) return std::unexpected(std::move(plugin.error()));
    found.push_back(std::move(*plugin));
  }
  return {};
}

// "{plugin}_plugin-{version}-{platform}.{ext}" as an installation names a binary: a valid
// version (as a cached name writes it: normalised), a platform that is a name component, and that
// platform's library extension. The version and the platform may both hold "-", so every split
// between them is tried.
bool is_plugin_binary(std::string_view plugin, std::string_view name) {
  const std::string prefix = fmt::format("{}_plugin-", plugin);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = rest.substr(dot + 1);
  rest = rest.substr(0, dot);
  for (std::size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
    const std::string_view version = rest.substr(0, dash);
    const std::string_view platform = rest.substr(dash + 1);
    if (!is_name_component(platform) || library_extension(platform) != extension) continue;
    if (auto normalised = parse_version_spec(version); normalised && *normalised == version) return true;
  }
  return false;
}

// What an installation writes into a plugin's folder: its binaries, their receipts and the
// temporary files of an interrupted write.
bool is_plugin_file(std::string_view plugin, std::string_view name) {
  if (is_temporary_file_name(name)) return true;
  if (name.ends_with(".json")) name.remove_suffix(5);
  return is_plugin_binary(plugin, name);
}

// Removes from the open ".catalogs" folder its catalogs and temporary files; the names of what
// else it holds.
std::expected<std::vector<std::string>, std::string> clean_catalog_folder(const FileDescriptor& catalogs) {
  auto entries = list_items(catalogs);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> foreign;
  for (const FolderItem& entry : *entries) {
    if (entry.is_file() && (has_json_extension(entry.name) || is_temporary_file_name(entry.name))) {
      if (auto removed = remove_if_present_at(catalogs, entry.name); !removed)
        return std::unexpected(std::move(removed.error()));
    } else {
      foreign.push_back(".catalogs/" + entry.name);
    }
  }
  return foreign;
}

// Removes from the open folder of `plugin` the plugin's own files, one by one, and its
// ".catalogs" folder once emptied; the names of what else it holds.
std::expected<std::vector<std::string>, std::string> clean_plugin_folder(const FileDescriptor& folder,
                                                                         const std::string& plugin) {
  auto entries = list_items(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> foreign;
  for (const FolderItem& entry : *entries) {
    if (entry.is_file() && is_plugin_file(plugin, entry.name)) {
      if (auto removed = remove_if_present_at(folder, entry.name); !removed)
        return std::unexpected(std::move(removed.error()));
      continue;
    }
    if (entry.is_folder() && entry.name == ".catalogs") {
      auto catalogs = open_subfolder(folder, entry.name);
      if (!catalogs) return std::unexpected(std::move(catalogs.error()));
      if (*catalogs) {
        auto left = clean_catalog_folder(**catalogs);
        if (!left) return left;
        if (left->empty()) {
          if (auto removed = remove_folder_at(folder, entry.name); !removed) return failure(removed.error());
        }
        foreign.insert(foreign.end(), left->begin(), left->end());
        continue;
      }
    }
    foreign.push_back(entry.name);
  }
  return foreign;
}

std::string kept_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += utf8::replace_invalid_sequences(name);
  }
  return text;
}

// Every receipt in the pack folders of `root` (folders whose name starts with "." and symbolic
// links are passed over), read but not verified, sorted by identity; a receipt stored anywhere
// but at its own identity's path ends the listing with "Receipt path mismatch at {path}". A
// missing root holds none. The caller holds "maintenance".
std::expected<std::vector<InstalledAction>, std::string> list_action_receipts(const fs::path& root) {
  std::vector<InstalledAction> found;
  auto collected = for_each_name_folder(root, [&](const std::string& pack, const FileDescriptor& folder) {
    return collect_pack_receipts(root, pack, folder, found);
  });
  if (!collected) return std::unexpected(std::move(collected.error()));
  std::sort(found.begin(), found.end(), [](const InstalledAction& a, const InstalledAction& b) {
    return identity_less(a.identity, b.identity);
  });
  return found;
}

}  // namespace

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
  std::vector<InstalledPlugin> found;
  auto listed = for_each_name_folder(root, [&](const std::string& name, const FileDescriptor& folder) {
    return collect_plugin_receipts(root, name, folder, found);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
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
  // Everything below the root is reached through descriptors, each folder opened without following
  // a link: a folder swapped for a link meanwhile is never entered, so nothing outside the cache
  // is removed.
  auto root_folder = open_folder(root);
  if (!root_folder) return failure(root_folder.error());
  if (auto removed = remove_installed_actions(*root_folder, *receipts); !removed)
    return std::unexpected(std::move(removed.error()));
  if (auto removed = remove_catalogs(*root_folder); !removed)
    return std::unexpected(std::move(removed.error()));
  if (auto removed = remove_snapshots(*root_folder); !removed)
    return std::unexpected(std::move(removed.error()));
  return ActionCacheClean::Cleaned;
}

std::expected<std::vector<KeptFolder>, std::string> clean_plugin_cache(const fs::path& root) {
  auto maintenance = lock_cache(root, kMaintenanceLock, false);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  std::vector<KeptFolder> kept;
  auto root_folder = open_root(root);
  if (!root_folder) return std::unexpected(std::move(root_folder.error()));
  if (!*root_folder) return kept;
  auto entries = list_items(**root_folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const FolderItem& entry : *entries) {
    if (auto go_on = stop_if_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    // Files and links directly under the root, and ".locks", ".objects" and other dot folders,
    // are not plugins' folders and stay without a word.
    if (!is_name_folder(entry)) continue;
    const fs::path path = root / entry.name;
    if (!is_name_component(entry.name)) {
      kept.push_back({path, "its name is not a plugin name"});
      continue;
    }
    auto folder = open_subfolder(**root_folder, entry.name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) continue;
    auto foreign = clean_plugin_folder(**folder, entry.name);
    if (!foreign) return std::unexpected(std::move(foreign.error()));
    if (!foreign->empty()) {
      kept.push_back(
          {path, "it holds files that are not the plugin's own: " + kept_names(std::move(*foreign))});
      continue;
    }
    if (auto removed = remove_folder_at(**root_folder, entry.name); !removed) return failure(removed.error());
  }
  return kept;
}

}  // namespace kestrix
