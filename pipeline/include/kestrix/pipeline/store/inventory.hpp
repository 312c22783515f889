#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

// What is installed in the two caches, and cleaning them. Everywhere else the store finds a file
// by computing its path from an identity; these functions alone look through a cache root's
// folders, and nothing they do follows a symbolic link below the root: listing and cleaning walk
// through folder descriptors, so a folder swapped for a link meanwhile is never entered. Each takes the locks
// it needs: "maintenance" shared while listing (and each identity's own lock while its receipt and binary are
// verified), exclusive while cleaning.
namespace kestrix {

// An action receipt found in the cache at the path its own identity names (verified or not, as
// the function that gives it says).
struct InstalledAction {
  ArtifactIdentity identity;
  ArtifactReceipt receipt;
};

// A verified plugin of the cache, under the identity its receipt records (which may name another
// platform than this build's).
struct InstalledPlugin {
  PluginIdentityFields identity;
  PluginReceipt receipt;
};

// Hands every installed action of `root` to `each`, in identity order, once its receipt and
// binary have verified under the identity's own lock (held while `each` runs); "maintenance" is
// held shared throughout, also on a missing root (which holds none). The first failure ends the
// walk: the actions handed over before it stay handed over.
std::expected<void, std::string> for_each_installed_action(
    const std::filesystem::path& root, const std::function<void(const InstalledAction&)>& each);

// Every plugin receipt below `root` ("{name}/..._plugin-...json"), each verified with its binary
// under the plugin's own lock, in byte order of the identity texts; nothing unless every one of
// them is in place and verifies ("Plugin receipt is stored under the wrong identity" for one that
// is not where its identity says). "maintenance" is held shared throughout.
std::expected<std::vector<InstalledPlugin>, std::string> list_installed_plugins(
    const std::filesystem::path& root);

// What clean_action_cache found.
enum class ActionCacheClean {
  Missing,  // no root: nothing was locked or removed
  Cleaned,
};

// Under "maintenance" exclusive: removes each listed action's binary, receipt and documentation,
// every "*.json" file of a ".catalogs" folder of the root's folders, and every file of every
// snapshot folder under ".objects" (a file the system refuses to remove for want of permission
// stays, with its folder; folders left empty go). Files no receipt names, the folders themselves
// and ".locks" stay. A misplaced or unreadable receipt ends it before anything is removed; a
// failed removal ends it with the system's error text, and what was removed stays removed.
std::expected<ActionCacheClean, std::string> clean_action_cache(const std::filesystem::path& root);

// A folder below the plugin root that clean_plugin_cache left in place, and why.
struct KeptFolder {
  std::filesystem::path path;
  std::string reason;

  bool operator==(const KeptFolder&) const = default;
};

// Under "maintenance" exclusive (also on a missing root): in every folder below the root whose
// name is a plugin's (a name component not beginning with "."), removes the plugin's own files one
// by one: binaries named "{plugin}_plugin-{version}-{platform}.{ext}" with a valid version, their
// receipts, the store's temporary files, and the "*.json" catalogs and temporary files of its
// ".catalogs" folder. A folder left empty goes; one that still holds anything else stays, with
// what it holds, and is returned with the reason. Files and links directly under the root and the
// folders beginning with "." (".locks", ".objects") stay and are not reported.
std::expected<std::vector<KeptFolder>, std::string> clean_plugin_cache(const std::filesystem::path& root);

}  // namespace kestrix
