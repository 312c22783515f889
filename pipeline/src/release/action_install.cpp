#include "kestrix/pipeline/release/action_install.hpp"

#include <fmt/format.h>

#include "bytes_text.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "published_assets.hpp"
#include "release_records.hpp"

namespace kestrix {
namespace {

// The release must be the one asked for: its concrete version exact (and, for an exact request,
// the requested one), and pack, requested version and repository those of the request.
std::expected<void, std::string> check_release(std::string_view repository, const ArtifactIdentity& identity,
                                               const ReleaseCatalog& release) {
  auto concrete = parse_version_spec(release.concrete_version);
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  // A concrete version written with a leading "v" would make a receipt that no load accepts.
  if (*concrete == "latest" || *concrete != release.concrete_version ||
      (identity.version() != "latest" && identity.version() != release.concrete_version))
    return std::unexpected("Concrete release does not match the requested version");
  if (identity.pack() != release.pack || identity.version() != release.requested_version ||
      release.repository != repository)
    return std::unexpected("Installation identity/release mismatch");
  return {};
}

}  // namespace

std::expected<bool, std::string> install_action(std::string_view repository,
                                                const std::filesystem::path& root,
                                                const ArtifactIdentity& identity,
                                                const ResolvedRelease& release, bool force) {
  const ReleaseCatalog& catalog = release.catalog;
  if (auto ok = check_release(repository, identity, catalog); !ok)
    return std::unexpected(std::move(ok.error()));
  auto concrete =
      canonical_identity(identity.pack(), catalog.concrete_version, identity.action(), identity.platform());
  if (!concrete) return std::unexpected(std::move(concrete.error()));
  const std::string asset = artifact_asset_name(*concrete);
  const std::string shown = format_artifact_identity(identity);
  auto digest = catalog.checksums.find(asset);
  if (digest == catalog.checksums.end())
    return std::unexpected(
        fmt::format("Requested action {} is absent from release {}", shown, catalog.concrete_version));
  if (!release.assets.contains(asset))
    return std::unexpected(fmt::format("Release asset {} is missing", asset));

  // The cache is looked at and written under its locks, each time for a moment; every download
  // and check comes in between, with no lock held, and before the first write.
  const ActionInstallation installation(root, identity);
  const std::string spec_asset = documentation_asset_name(identity.action());
  auto spec_digest = catalog.checksums.find(spec_asset);
  const bool has_spec = spec_digest != catalog.checksums.end();
  auto cached = look_unless_forced(
      installation,
      {.binary = digest->second,
       .documentation = has_spec ? std::optional<std::string_view>(spec_digest->second) : std::nullopt},
      force);
  if (!cached) return std::unexpected(std::move(cached.error()));

  std::optional<Bytes> binary;
  std::optional<Bytes> documentation;
  std::optional<std::vector<Requirement>> plugins;
  // Downloads what is neither kept nor downloaded yet, then commits; a second call (the cache
  // changed since the look) fetches only what the first did not.
  const auto fetch_and_commit = [&](CachedFiles kept) -> std::expected<CommitOutcome, std::string> {
    if (!kept.binary && !binary) {
      auto fetched =
          download_published(release, asset,
                             {.unlisted = "",
                              .absent = fmt::format("Release asset {} is missing", asset),
                              .mismatch = fmt::format(
                                  "Published checksum mismatch for {}; cached binary was preserved", shown)});
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      binary = std::move(*fetched);
    }
    if (has_spec && !kept.documentation && !documentation) {
      auto fetched =
          download_published(release, spec_asset,
                             {.unlisted = "",
                              .absent = "Missing specification asset",
                              .mismatch = fmt::format("Specification checksum mismatch for {}", shown)});
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      documentation = std::move(*fetched);
    }
    if (!plugins) {
      auto fetched = fetch_action_metadata(release, identity.action());
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      plugins = std::move(*fetched);
    }
    ActionFiles files{
        .receipt = ArtifactReceipt{*plugins, identity.fields(), catalog.concrete_version,
                                   std::string(repository), digest->second},
        .binary = std::nullopt,
        .documentation_sha256 = has_spec ? std::optional<std::string>(spec_digest->second) : std::nullopt,
        .documentation = std::nullopt,
        .catalog = catalog,
    };
    if (binary) files.binary = std::span<const std::uint8_t>(*binary);
    if (documentation) files.documentation = std::span<const std::uint8_t>(*documentation);
    return installation.commit(files);
  };
  if (auto committed = commit_fetched(*cached, fetch_and_commit); !committed)
    return std::unexpected(std::move(committed.error()));
  return binary.has_value();
}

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
  auto metadata = read_metadata(as_text(*body));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  for (const Requirement& requirement : metadata->plugins) {
    if (auto ok = validate_plugin_requirement(requirement); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return std::move(metadata->plugins);
}

std::expected<Bytes, std::string> fetch_action_spec(const ResolvedRelease& release, std::string_view action) {
  if (auto ok = check_name_component(action); !ok) return std::unexpected(std::move(ok.error()));
  return download_published(release, documentation_asset_name(action),
                            {.unlisted = "Specification has no published checksum",
                             .absent = "Specification is absent from release",
                             .mismatch = "Specification checksum mismatch"});
}

}  // namespace kestrix
