#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrix/pipeline/release/http_get.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/catalog.hpp"

// Finding one published release of an action pack or a plugin, with its checksum manifest.
namespace kestrix {

inline constexpr std::string_view kActionPacksKind = "action_packs";
inline constexpr std::string_view kPluginsKind = "plugins";

// A release found for a kind and a name.
struct ResolvedRelease {
  // pack: the name asked for; requested_version: "latest" or the exact version asked for;
  // concrete_version: the rest of the tag after "{kind}/{name}/v"; the source's repository; the
  // parsed checksums.txt (never empty).
  ReleaseCatalog catalog;
  // Asset name -> download URL; a repeated name keeps the later URL.
  std::unordered_map<std::string, std::string> assets;
};

struct LookupLimits {
  HttpLimits http;
  // A server that ignores the page number would otherwise be listed forever.
  std::uint32_t max_release_pages = 1000;
};

// An exact version is fetched by its tag (refused when it is a draft; a pre-release is fine);
// "latest" lists every page of releases and takes the greatest stable version tagged
// "{kind}/{name}/v{version}", the first listed among equals. Then checksums.txt is fetched and
// parsed.
std::expected<ResolvedRelease, std::string> find_release(const ReleaseSource& source, std::string_view kind,
                                                         std::string_view name, std::string_view version,
                                                         const LookupLimits& limits = {});

// The URL of the asset named exactly "checksums.txt".
std::optional<std::string> find_checksums_asset(const std::unordered_map<std::string, std::string>& assets);

}  // namespace kestrix
