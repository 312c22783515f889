/*
 * Installs one action of a resolved release into the local cache, and fetches an action's metadata
 * or specification from such a release. install_action settles all it can from the catalog and the
 * asset list, then hands install_cache_entry closures that download the binary, the documentation
 * and the data for the receipt. The closures and both fetch functions go through
 * download_published, giving it the texts to report when an asset is unlisted, absent or does not
 * match its checksum. The closures borrow install_action's locals and parameters by reference, so
 * they must not outlive that call.
 */
#include "kestrix/pipeline/release/action_install.hpp"

#include <fmt/format.h>

#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/bytes.hpp"
#include "published_assets.hpp"
#include "release_records.hpp"

namespace kestrix {
namespace {

// The release must be the one asked for: its concrete version exact (and, for an exact request,
// the requested one), and pack, requested version and repository those of the request.
std::expected<void, std::string> check_release(std::string_view repository, const ArtifactIdentity& identity,
                                               const ReleaseCatalog& release) {
  // Parsing gives the normal form, and the test below passes only text that already equals it. A
  // request for 1.2.0 needs a release whose concrete version is 1.2.0; a request for latest takes
  // whichever concrete version the release names, except the word latest itself.
  auto concrete = parse_version_spec(release.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  // A concrete version written with a leading "v" would make a receipt that no load accepts.
  if (*concrete == "latest" || *concrete != release.concrete_version ||
      (identity.version() != "latest" && identity.version() != release.concrete_version))
    return std::unexpected("Concrete release does not match the requested version");
  // The requested version must agree too, not just the concrete one: a request for latest with a
  // catalog resolved for 1.2.0 gets through the test above but is refused here.
  if (identity.pack() != release.pack || identity.version() != release.requested_version ||
      release.repository != repository)
    return std::unexpected("Installation identity/release mismatch");
  return {};
}

}  // namespace

// All checks before the closures read only the catalog and the asset list, so a mismatched or
// incomplete release is refused before anything is downloaded. The returned bool is the one
// install_cache_entry gives. The observer follows the binary and the documentation; the metadata
// is fetched without it.
std::expected<bool, std::string> install_action(std::string_view repository,
                                                const std::filesystem::path& root,
                                                const ArtifactIdentity& identity,
                                                const ResolvedRelease& release, bool force,
                                                DownloadObserver* observer) {
  const ReleaseCatalog& catalog = release.catalog;
  if (auto ok = check_release(repository, identity, catalog); !ok)
    return std::unexpected(std::move(ok.error()));
  // The asset name comes from the concrete version, since the requested one may be latest.
  // Messages and the receipt's identity fields keep the identity as it was requested.
  auto concrete =
      canonical_identity(identity.pack(), catalog.concrete_version, identity.action(), identity.platform());
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  const std::string asset = artifact_asset_name(*concrete);
  const std::string shown = format_artifact_identity(identity);
  // The asset must be in two lists. Without a checksum the action counts as not part of the
  // release; with a checksum but no asset, the file itself is missing. The iterator is used again
  // by the closures.
  auto digest = catalog.checksums.find(asset);
  if (digest == catalog.checksums.end())
    return std::unexpected(
        fmt::format("Requested action {} is absent from release {}", shown, catalog.concrete_version));
  if (!release.assets.contains(asset))
    return std::unexpected(fmt::format("Release asset {} is missing", asset));

  const std::string spec_asset = documentation_asset_name(identity.action());
  // The mismatch text can say that the cached binary was kept because the download is checked
  // before the store's first write.
  const auto download_binary = [&] {
    return download_published(
        release, asset,
        {.unlisted = "",
         .absent = fmt::format("Release asset {} is missing", asset),
         .mismatch = fmt::format("Published checksum mismatch for {}; cached binary was preserved", shown)},
        observer);
  };
  const auto download_documentation = [&] {
    return download_published(release, spec_asset,
                              {.unlisted = "",
                               .absent = "Missing specification asset",
                               .mismatch = fmt::format("Specification checksum mismatch for {}", shown)},
                              observer);
  };
  // The digest in the receipt is the published one from the catalog, not one computed here. A
  // failure to get or read the metadata means there is no receipt.
  const auto fetch_receipt = [&]() -> std::expected<ArtifactReceipt, std::string> {
    auto plugins = fetch_action_metadata(release, identity.action());
    if (!plugins) return std::unexpected(std::move(plugins.error()));
    return ArtifactReceipt{std::move(*plugins), identity.fields(), catalog.concrete_version,
                           std::string(repository), digest->second};
  };
  // Documentation is optional: when the manifest does not list a specification, this stays empty
  // and the installation goes on without one.
  std::optional<PublishedFile> documentation;
  if (auto spec_digest = catalog.checksums.find(spec_asset); spec_digest != catalog.checksums.end())
    documentation = PublishedFile{.sha256 = spec_digest->second, .download = download_documentation};
  // The store looks at the cache and writes it under its locks, each time for a moment; every
  // download and check comes in between, with no lock held, and before the first write.
  return install_cache_entry(root, identity,
                             {.binary = {.sha256 = digest->second, .download = download_binary},
                              .documentation = std::move(documentation),
                              .receipt = fetch_receipt,
                              .catalog = catalog},
                             force);
}

// The name is checked first because it becomes part of the asset name: the action build gives
// build_METADATA.json. The plugin requirements are the only part of the metadata that is returned.
std::expected<std::vector<Requirement>, std::string> fetch_action_metadata(const ResolvedRelease& release,
                                                                           std::string_view action) {
  if (auto ok = check_name_component(action); !ok) return std::unexpected(std::move(ok.error()));
  const std::string asset = fmt::format("{}_METADATA.json", action);
  auto body = download_published(
      release, asset,
      {.unlisted =
           fmt::format("Release {}/{} is missing required checksummed metadata {}; rebuild and publish "
                       "the action with the current SDK",
                       release.catalog.pack, release.catalog.concrete_version, asset),
       .absent = "Missing action metadata asset",
       .mismatch = fmt::format("Action metadata checksum mismatch for {}", action)});
  if (!body) return std::unexpected(std::move(body.error()));
  auto metadata = read_metadata(as_text(body->bytes));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // One invalid requirement fails the whole call, so a caller never gets a partly checked list. An
  // empty list passes.
  for (const Requirement& requirement : metadata->plugins) {
    if (auto ok = validate_plugin_requirement(requirement); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(metadata->plugins);
}

// Unlike install_action, which skips a specification the manifest does not list, this has a text
// to report for that case, as the caller asked for the specification itself.
std::expected<Bytes, std::string> fetch_action_spec(const ResolvedRelease& release, std::string_view action) {
  if (auto ok = check_name_component(action); !ok) return std::unexpected(std::move(ok.error()));
  auto body = download_published(release, documentation_asset_name(action),
                                 {.unlisted = "Specification has no published checksum",
                                  .absent = "Specification is absent from release",
                                  .mismatch = "Specification checksum mismatch"});
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(body->bytes);
}

}  // namespace kestrix
