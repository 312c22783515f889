#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/settings.hpp"

// Where every file of the action and plugin caches lives. Everything is computed from an
// identity and the settings; nothing here touches the file system or reads the environment.
namespace kestrix {

// "{action}_action-{version}-{platform}.{ext}"
std::string artifact_asset_name(const ArtifactIdentity& identity);
// root / pack / artifact_asset_name
std::filesystem::path artifact_path(const std::filesystem::path& root, const ArtifactIdentity& identity);

// "{name}_plugin-{version}-{platform}.{ext}"
std::string plugin_asset_name(const PluginIdentity& identity);
// root / name / plugin_asset_name
std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentity& identity);
// The same from the fields as a receipt writes them, unchecked: a path to compare with, or one
// that only a verifying reader opens.
std::string plugin_asset_name(const PluginIdentityFields& identity);
std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentityFields& identity);

// "{action}_SPEC.md", the release asset of an action's documentation.
std::string documentation_asset_name(std::string_view action);

// The binary's whole path followed by ".json" / ".SPEC.md".
std::filesystem::path receipt_path(const std::filesystem::path& binary);
std::filesystem::path documentation_path(const std::filesystem::path& binary);

// root / pack / ".catalogs" / "{version}.json", the version used as given.
std::filesystem::path catalog_path(const std::filesystem::path& root, std::string_view pack,
                                   std::string_view version);

// The plugin cache root: the given path, else the settings' plugins_path (KESTRIX_PLUGINS_PATH),
// else ~/.kestrix/plugins, else .kestrix/plugins under the working folder.
std::filesystem::path default_plugins_dir(const std::optional<std::filesystem::path>& path,
                                          const Settings& settings);

// The action cache root: the given path, else the settings' actions_path (KESTRIX_ACTIONS_PATH),
// else ~/.kestrix/actions, else .kestrix/actions under the working folder.
std::filesystem::path default_actions_dir(const std::optional<std::filesystem::path>& path,
                                          const Settings& settings);

// Every key ending with `suffix`, suffix removed, in the map's order.
std::vector<std::string> strip_suffix_names(const std::map<std::string, std::string>& names,
                                            std::string_view suffix);

// The action names of a release for a platform: the checksum entries named
// "{action}_action-{concrete_version}-{platform}.{ext}".
std::vector<std::string> catalog_actions(std::string_view concrete_version,
                                         const std::map<std::string, std::string>& checksums,
                                         std::string_view platform);

}  // namespace kestrix
