/*
 * Stores and reads the record of what a release publishes: its pack, versions, repository and a
 * digest per file name. Writing checks the names, turns the catalog into JSON and replaces the
 * file under locks; reading takes the same locks in the same order, parses the text and then
 * checks that the content belongs to the place it was found in. A catalog requested as "latest" is
 * stored twice, once under its concrete version and once under "latest", so it can be found by
 * either.
 */
#include "kestrix/pipeline/store/catalog.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/bytes.hpp"
#include "kestrix/support/json_reader.hpp"
#include "kestrix/support/os/files.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "pretty_json.hpp"
#include "record_fields.hpp"

namespace kestrix {
namespace {

using json::Cursor;
using json::Field;

// Expects names already checked by write_catalog, since they become part of the path. The
// maintenance lock is shared, so writers of different catalogs can work side by side, while the
// second lock is exclusive to one pack and requested version.
std::expected<void, std::string> write_one(const ReleaseCatalog& catalog, const std::filesystem::path& root) {
  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  auto lock = lock_cache(root, fmt::format("catalog-{}-{}", catalog.pack, catalog.requested_version), false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path path = catalog_path(root, catalog.pack, catalog.requested_version);
  const std::string text = catalog_json(catalog);
  // Never written when no reader would take it.
  if (text.size() > kMostCatalogBytes)
    return std::unexpected(fmt::format("{} would be larger than {}", text::escape_controls(path.native()),
                                       byte_size_text(kMostCatalogBytes)));
  if (auto written = write_atomically_below(root, path, text); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace

std::string catalog_json(const ReleaseCatalog& catalog) {
  // Written in one pass, in the layout pretty_json gives an object of texts: a release may
  // publish a million files, and a JSON tree of them would cost allocations per file and a
  // search per insertion.
  // Room for the texts and, per line, its quotes, indentation and punctuation.
  std::size_t size = 200 + catalog.pack.size() + catalog.requested_version.size() +
                     catalog.concrete_version.size() + catalog.repository.size();
  // The 12 covers one line's fixed characters: four of indentation, two pairs of quotes, a colon
  // and space, and a comma and newline. Escaped characters may need more, in which case the string
  // simply grows.
  for (const auto& [name, digest] : catalog.checksums) size += name.size() + digest.size() + 12;
  std::string out;
  out.reserve(size);
  out += "{\n";
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"pack", catalog.pack},
      {"requested_version", catalog.requested_version},
      {"concrete_version", catalog.concrete_version},
      {"repository", catalog.repository}};
  for (const auto& [key, text] : texts) {
    out += "  \"";
    out += key;
    out += "\": ";
    append_json_string(out, text);
    out += ",\n";
  }
  out += "  \"checksums\": {";
  // The separator goes before each entry, not after it, so the last entry has no trailing comma:
  // the first gets a bare newline, later ones a comma and newline.
  const char* separator = "\n";
  for (const auto& [name, digest] : catalog.checksums) {
    out += separator;
    out += "    ";
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, digest);
    separator = ",\n";
  }
  // An empty map skips this and closes on the same line, as {}.
  if (!catalog.checksums.empty()) out += "\n  ";
  out += "}\n}";
  return out;
}

std::expected<ReleaseCatalog, std::string> parse_catalog(std::string_view text) {
  return json::read_document<ReleaseCatalog>(
      text, [](Cursor& at) -> std::expected<ReleaseCatalog, std::string> {
        // The field handlers below hold references to this object and fill it in place while the
        // record is read, so it must be declared before them and outlive the read.
        ReleaseCatalog catalog;
        auto read_checksums = [&](Cursor& map_at) -> std::expected<void, std::string> {
          auto map = json::read_string_map(map_at);
          if (!map) return std::unexpected(std::move(map.error()));
          catalog.checksums = std::move(*map);
          return {};
        };
        const std::array fields{Field{"pack", true, string_into(catalog.pack)},
                                Field{"requested_version", true, string_into(catalog.requested_version)},
                                Field{"concrete_version", true, string_into(catalog.concrete_version)},
                                Field{"repository", true, string_into(catalog.repository)},
                                Field{"checksums", true, read_checksums}};
        if (auto ok = json::read_record(at, "struct ReleaseCatalog", fields, json::Form::ObjectOrArray); !ok)
          return std::unexpected(std::move(ok.error()));
        return catalog;
      });
}

std::expected<ReleaseCatalog, std::string> read_catalog(const std::filesystem::path& root,
                                                        std::string_view pack, std::string_view version) {
  // Both arguments are checked before they go into a path or a lock name.
  if (auto ok = check_folder_name(pack); !ok) return std::unexpected(std::move(ok.error()));
  // Versions "v1.2.0" and "1.2.0" both become "1.2.0" here, and so lead to the same file and the
  // same lock.
  auto requested = parse_version_spec(version);
  if (!requested) return std::unexpected(std::move(requested.error()));

  auto maintenance = lock_cache(root, kMaintenanceLock, true);
  if (!maintenance) return std::unexpected(std::move(maintenance.error()));
  std::filesystem::path path = catalog_path(root, pack, *requested);
  auto lock = lock_cache(root, fmt::format("catalog-{}-{}", pack, *requested), false);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // The limit is the one write_one refuses to exceed, so a catalog it wrote is not turned away for
  // its size.
  auto bytes = read_file(path, kMostCatalogBytes);
  if (!bytes)
    return std::unexpected(fmt::format("{}: {}; run kestrix prep or install",
                                       text::escape_controls(path.native()), bytes.error().message));
  auto catalog = parse_catalog(as_text(*bytes));
  if (!catalog)
    return std::unexpected(
        fmt::format("Invalid metadata at {}: {}", text::escape_controls(path.native()), catalog.error()));

  auto invalid = [&] { return std::unexpected(fmt::format("Invalid catalog for {}/{}", pack, *requested)); };
  // The file must name the pack and version it was looked up by; one copied from another place in
  // the cache is refused even if it parses.
  if (catalog->pack != pack || catalog->requested_version != *requested) return invalid();
  // Needs its own test, because parse_version_spec accepts "latest" as valid.
  if (catalog->concrete_version == "latest") return invalid();
  auto concrete = parse_version_spec(catalog->concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  // Parsing drops a leading "v", so a stored "v1.2.0" differs from its parsed form and is refused;
  // callers can rely on the plain form.
  if (*concrete != catalog->concrete_version) return invalid();
  // Only "latest" may resolve to a different version: a request for 1.2.0 whose catalog says 1.3.0
  // is invalid.
  if (*requested != "latest" && *requested != catalog->concrete_version) return invalid();
  // Locks are released in reverse order as they go out of scope: catalog, then maintenance.
  return std::move(*catalog);
}

// For "latest" resolved to 1.4.0, the copy for 1.4.0 is written first and the one for "latest"
// after it. If the first write fails, "latest" is left as it was, so it does not come to name a
// release whose own catalog was not stored.
std::expected<void, std::string> write_catalog(const ReleaseCatalog& catalog,
                                               const std::filesystem::path& root) {
  if (auto ok = check_folder_name(catalog.pack); !ok) return ok;
  if (auto ok = parse_version_spec(catalog.requested_version); !ok)
    return std::unexpected(std::move(ok.error()));
  if (catalog.requested_version == "latest") {
    if (catalog.concrete_version == "latest")
      return std::unexpected("A catalog must identify a concrete release");
    ReleaseCatalog concrete = catalog;
    concrete.requested_version = catalog.concrete_version;
    // Goes one level deep at most, since the copy's requested version is not "latest". The inner
    // call has released its locks by the time write_one below takes its own.
    if (auto ok = write_catalog(concrete, root); !ok) return ok;
  }
  return write_one(catalog, root);
}

std::vector<std::string> catalog_actions(const ReleaseCatalog& catalog, std::string_view platform) {
  return catalog_actions(catalog.concrete_version, catalog.checksums, platform);
}

}  // namespace kestrix
