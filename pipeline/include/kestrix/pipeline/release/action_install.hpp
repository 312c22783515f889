#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/release/download_observer.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/os/files.hpp"

// Installing one action of a pack release into the action cache, and fetching single assets of
// an action release.
namespace kestrix {

// Puts the action `identity` (its version "latest" or the release's concrete version) of
// `release` (found in `repository` with kind action_packs) into the cache at `root`: binary,
// documentation when the release publishes one, receipt, immutable snapshot and the pack's
// catalog. Every download is checked against the release's checksums, and nothing is written
// before all of them have passed. A cached binary or documentation with the published digest
// is kept unless `force` is set. No cache lock is held while a server is waited for: the locks
// are taken only to look at the cache and to commit (see install_cache_entry), so two
// installations of one identity at once both end with one whole installation. `observer`, when
// given, watches the bodies of the binary and the documentation arrive. True when the binary was
// downloaded.
std::expected<bool, std::string> install_action(std::string_view repository,
                                                const std::filesystem::path& root,
                                                const ArtifactIdentity& identity,
                                                const ResolvedRelease& release, bool force,
                                                DownloadObserver* observer = nullptr);

// The plugins the action requires, from its checksummed "{action}_METADATA.json".
std::expected<std::vector<Requirement>, std::string> fetch_action_metadata(const ResolvedRelease& release,
                                                                           std::string_view action);

// The action's checksummed documentation, "{action}_SPEC.md".
std::expected<Bytes, std::string> fetch_action_spec(const ResolvedRelease& release, std::string_view action);

}  // namespace kestrix
