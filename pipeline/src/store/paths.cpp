#include "kestrix/pipeline/store/paths.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "kestrix/support/platform.hpp"

namespace kestrix {
namespace {

// Decodes `text` as UTF-8; false when it is malformed. Calls `visit` with every code point.
template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      cp = b0;
      length = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      length = 2;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      length = 3;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      length = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    visit(cp);
    i += length;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string artifact_asset_name(const ArtifactIdentity& identity) {
  return fmt::format("{}_action-{}-{}.{}", identity.action, identity.version, identity.platform,
                     library_extension(identity.platform));
}

std::filesystem::path artifact_path(const std::filesystem::path& root, const ArtifactIdentity& identity) {
  return root / identity.pack / artifact_asset_name(identity);
}

std::string plugin_asset_name(const PluginIdentity& identity) {
  return fmt::format("{}_plugin-{}-{}.{}", identity.name, identity.version, identity.platform,
                     library_extension(identity.platform));
}

std::filesystem::path plugin_path(const std::filesystem::path& root, const PluginIdentity& identity) {
  return root / identity.name / plugin_asset_name(identity);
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
  bool blank = true;
  bool valid = for_each_code_point(value, [&](std::uint32_t cp) {
    if (!is_white_space(cp)) blank = false;
  });
  if (!valid || blank) return std::nullopt;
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
