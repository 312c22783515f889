/*
 * Installs a plugin from a release that has already been looked up. The release is first compared
 * with the requested identity, then the asset name is worked out and found in both the checksums
 * and the asset list. After that install_cache_entry gets the expected digest and two callbacks,
 * one to download the binary and one to build the receipt, and decides itself when to use them.
 */
#include "kestrix/pipeline/release/plugin_install.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "published_assets.hpp"

namespace kestrix {
namespace {

// The release must be the one asked for; every mismatch but an unreadable concrete version has
// the one message.
std::expected<void, std::string> check_release(std::string_view repository, const PluginIdentity& identity,
                                               const ReleaseCatalog& release) {
  const auto mismatch = [] { return std::unexpected("Plugin installation identity/release mismatch"); };
  // "latest" is allowed as a request but not as the concrete version, which has to name a real
  // one.
  if (identity.name() != release.pack || identity.version() != release.requested_version ||
      release.repository != repository || release.concrete_version == "latest")
    return mismatch();
  auto concrete = parse_version_spec(release.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  // The concrete version must equal its own parsed form, so another spelling of the same version
  // is refused. A request for "latest" accepts any concrete version that passes this; a request
  // for 1.3.0 against a concrete 1.4.0 is a mismatch.
  if (*concrete != release.concrete_version ||
      (identity.version() != "latest" && identity.version() != release.concrete_version))
    return mismatch();
  return {};
}

}  // namespace

std::expected<bool, std::string> install_plugin(std::string_view repository,
                                                const std::filesystem::path& root,
                                                const PluginIdentity& identity,
                                                const ResolvedRelease& release, bool force,
                                                DownloadObserver* observer) {
  const ReleaseCatalog& catalog = release.catalog;
  if (auto ok = check_release(repository, identity, catalog); !ok)
    return std::unexpected(std::move(ok.error()));
  // The identity may still say "latest", while the asset is named after the concrete version, so
  // the name is built from a second identity.
  auto concrete = plugin_identity(identity.name(), catalog.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  const std::string asset = plugin_asset_name(*concrete);
  const std::string missing = fmt::format("Plugin asset {} is missing", asset);
  auto digest = catalog.checksums.find(asset);
  // Tested before install_cache_entry is called, so a release lacking the asset fails ahead of any
  // cache work. It also makes `digest` valid to dereference in everything below.
  if (digest == catalog.checksums.end() || !release.assets.contains(asset)) return std::unexpected(missing);

  // Captures by reference: this and fetch_receipt may be called only while install_plugin is still
  // running. The mismatch text names the identity as requested, so it can say "latest".
  const auto download_binary = [&] {
    return download_published(
        release, asset,
        {.unlisted = missing,
         .absent = missing,
         .mismatch = fmt::format("Plugin checksum mismatch for {}; cached artifact was preserved",
                                 format_plugin_identity(identity))},
        observer);
  };
  // The receipt keeps the requested identity beside the concrete version it resolved to.
  const auto fetch_receipt = [&]() -> std::expected<PluginReceipt, std::string> {
    return PluginReceipt{identity.fields(), catalog.concrete_version, std::string(repository),
                         digest->second};
  };
  // As for actions: the store looks at the cache and writes it under its locks, each time for a
  // moment, and the download comes in between with no lock held.
  return install_cache_entry(root, identity,
                             {.binary = {.sha256 = digest->second, .download = download_binary},
                              .receipt = fetch_receipt,
                              .catalog = catalog},
                             force);
}

}  // namespace kestrix
