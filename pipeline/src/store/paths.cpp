#include "kestrix/pipeline/store/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kestrix/support/platform.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {
std::string artifact_asset_name(const ArtifactIdentity& identity) {
  return fmt::format("{}_action-{}-{}.{}", identity.action(), identity.version(), identity.platform(),
                     library_extension(identity.platform()));
}

std::filesystem::path artifact_path(const std::filesystem::path& root, const ArtifactIdentity& identity) {
  return root / identity.pack() / artifact_asset_name(identity);
}

std::string plugin_asset_name(const PluginIdentity& identity) {
  return fmt::format("{}_plugin-{}-{}.{}", identity.name(), identity.version(), identity.platform(),
                     library_extension(identity.platform()));
}

std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentity& identity) {
  return root / identity.name() / plugin_asset_name(identity);
}

std::filesystem::path receipt_path(const std::filesystem::path& binary) {
  return std::filesystem::path(binary.native() + ".json");
}

std::filesystem::path documentation_path(const std::filesystem::path& binary) {
  return std::filesystem::path(binary.native() + ".SPEC.md");
}

std::filesystem::path catalog_path(const std::filesystem::path& root, std::string_view pack,
                                   std::string_view version) {
  return root / pack / ".catalogs" / fmt::format("{}.json", version);
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::filesystem::path default_plugins_dir(const std::optional<std::filesystem::path>& path) {
  if (path) return *path;
  const char* value = std::getenv("KESTRIX_PLUGINS_PATH");
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  if (auto home = home_dir()) return *home / ".kestrix/plugins";
  return std::filesystem::path(".") / ".kestrix/plugins";
}

std::optional<std::filesystem::path> actions_path_from_env() {
  const char* value = std::getenv("KESTRIX_ACTIONS_PATH");
  if (value == nullptr) return std::nullopt;
  if (!utf8::is_valid(value) || text::trim_white_space(value).empty()) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path default_actions_dir(const std::optional<std::filesystem::path>& path) {
  if (path) return *path;
  if (auto from_env = actions_path_from_env()) return *from_env;
  if (auto home = home_dir()) return *home / ".kestrix" / "actions";
  return std::filesystem::path(".kestrix") / "actions";
}

std::vector<std::string> strip_suffix_names(const std::map<std::string, std::string>& names,
                                            std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : names) {
    if (name.ends_with(suffix)) out.push_back(name.substr(0, name.size() - suffix.size()));
  }
  return out;
}

std::vector<std::string> catalog_actions(std::string_view concrete_version,
                                         const std::map<std::string, std::string>& checksums,
                                         std::string_view platform) {
  std::string suffix =
      fmt::format("_action-{}-{}.{}", concrete_version, platform, library_extension(platform));
  return strip_suffix_names(checksums, suffix);
}

}  // namespace kestrix
