#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Release catalogs: the local record of one pack (or plugin) release as found in the release
// repository, at <root>/<pack>/.catalogs/<requested_version>.json. They make offline action
// resolution possible.
namespace kestrix {

struct ReleaseCatalog {
  std::string pack;  // the plugin name for a plugin release
  std::string requested_version;
  std::string concrete_version;
  std::string repository;
  std::map<std::string, std::string> checksums;  // file name -> SHA-256, byte order of names

  bool operator==(const ReleaseCatalog&) const = default;
};

// Pretty JSON, as receipts are written.
std::string catalog_json(const ReleaseCatalog& catalog);

// The JSON reader's message on failure. Also accepts the array form of the five fields; a file
// name repeated inside "checksums" keeps its later digest.
std::expected<ReleaseCatalog, std::string> parse_catalog(std::string_view text);

// Reads and checks the catalog of `pack` for the version request under "maintenance" (shared)
// and the catalog's own lock.
std::expected<ReleaseCatalog, std::string> read_catalog(const std::filesystem::path& root,
                                                        std::string_view pack, std::string_view version);

// Writes the catalog under its requested version; a catalog requested as "latest" is first
// written under its concrete version too.
std::expected<void, std::string> write_catalog(const ReleaseCatalog& catalog,
                                               const std::filesystem::path& root);

// The action names the catalog's release holds for a platform.
std::vector<std::string> catalog_actions(const ReleaseCatalog& catalog, std::string_view platform);

}  // namespace kestrix
