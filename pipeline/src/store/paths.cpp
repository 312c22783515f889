/*
 * Defines the cache's layout on disk: a binary lies in the folder of its pack or plugin, and its
 * receipt and documentation take the binary's full path plus a suffix. The inventory recomputes
 * these paths and compares them with where receipts were found, so changing a format makes
 * existing entries mismatch. The rest chooses the default folders and recovers action names from
 * checksum lists.
 */
#include "kestrix/pipeline/store/paths.hpp"

#include <fmt/format.h>

#include "kestrix/support/platform.hpp"

namespace kestrix {
// The pack is not part of the name; only the folder added by artifact_path separates equal actions
// of two packs.
std::string artifact_asset_name(const ArtifactIdentity& identity) {
  return fmt::format("{}_action-{}-{}.{}", identity.action(), identity.version(), identity.platform(),
                     library_extension(identity.platform()));
}

std::filesystem::path artifact_path(const std::filesystem::path& root, const ArtifactIdentity& identity) {
  return root / identity.pack() / artifact_asset_name(identity);
}

std::string plugin_asset_name(const PluginIdentityFields& identity) {
  return fmt::format("{}_plugin-{}-{}.{}", identity.name, identity.version, identity.platform,
                     library_extension(identity.platform));
}

std::string plugin_asset_name(const PluginIdentity& identity) {
  return plugin_asset_name(identity.fields());
}

std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentityFields& identity) {
  return root / identity.name / plugin_asset_name(identity);
}

std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentity& identity) {
  return plugin_path(root, identity.fields());
}

// Appends rather than replaces the extension, so "x.so" gives "x.so.json" and cutting ".json"
// restores the binary's name.
std::filesystem::path receipt_path(const std::filesystem::path& binary) {
  return std::filesystem::path(binary.native() + ".json");
}

// Depends on the action alone: "lint" gives "lint_SPEC.md", unlike documentation_path, which keeps
// the binary's whole name.
std::string documentation_asset_name(std::string_view action) {
  return fmt::format("{}_SPEC.md", action);
}

std::filesystem::path documentation_path(const std::filesystem::path& binary) {
  return std::filesystem::path(binary.native() + ".SPEC.md");
}

std::filesystem::path catalog_path(const std::filesystem::path& root, std::string_view pack,
                                   std::string_view version) {
  return root / pack / ".catalogs" / fmt::format("{}.json", version);
}

// Falls from the argument to the setting, then the home folder, then a path relative to the
// working directory. Only presence is tested, so an empty path that was given still wins.
std::filesystem::path default_plugins_dir(const std::optional<std::filesystem::path>& path,
                                          const Settings& settings) {
  if (path) return *path;
  if (settings.plugins_path) return *settings.plugins_path;
  if (settings.home) return *settings.home / ".kestrix/plugins";
  return std::filesystem::path(".") / ".kestrix/plugins";
}

std::filesystem::path default_actions_dir(const std::optional<std::filesystem::path>& path,
                                          const Settings& settings) {
  if (path) return *path;
  if (settings.actions_path) return *settings.actions_path;
  if (settings.home) return *settings.home / ".kestrix" / "actions";
  return std::filesystem::path(".kestrix") / "actions";
}

// Results follow the map's order of full names. A name equal to the suffix yields an empty string.
std::vector<std::string> strip_suffix_names(const std::map<std::string, std::string>& names,
                                            std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : names) {
    if (name.ends_with(suffix)) out.push_back(name.substr(0, name.size() - suffix.size()));
  }
  return out;
}

// The suffix must match the format of artifact_asset_name. For version 1.2.0, "lint_action-1.2.0-"
// plus platform and extension yields "lint"; names with a further ending, such as ".json", do not
// match.
std::vector<std::string> catalog_actions(std::string_view concrete_version,
                                         const std::map<std::string, std::string>& checksums,
                                         std::string_view platform) {
  std::string suffix =
      fmt::format("_action-{}-{}.{}", concrete_version, platform, library_extension(platform));
  return strip_suffix_names(checksums, suffix);
}

}  // namespace kestrix
