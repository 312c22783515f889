#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/support/os/files.hpp"

// Downloading the assets of a resolved release, each checked against its published digest, and
// the frame both installers share: a look at the cache, the downloads, the commit.
namespace kestrix {

// The failure texts of one kind of asset.
struct AssetMessages {
  std::string unlisted;  // no entry in checksums.txt
  std::string absent;    // no asset of that name
  std::string mismatch;  // the body has another digest
};

// Downloads the asset `name` and checks it against its entry in the checksums.
std::expected<Bytes, std::string> download_published(const ResolvedRelease& release, std::string_view name,
                                                     const AssetMessages& messages);

// What `installation` holds of the published files, looked at under its locks for a moment;
// nothing when `force` asks for every file to be downloaded again.
template <class Identity>
std::expected<CachedFiles, std::string> look_unless_forced(const Installation<Identity>& installation,
                                                           const PublishedDigests& digests, bool force) {
  if (force) return CachedFiles{};
  return installation.look(digests);
}

// Runs `fetch_and_commit` (downloads what the given CachedFiles lack and commits) with what the
// look found; when its commit finds a kept file changed since, once more keeping nothing, which
// a commit cannot find changed.
template <class FetchAndCommit>
std::expected<void, std::string> commit_fetched(const CachedFiles& cached,
                                                FetchAndCommit&& fetch_and_commit) {
  std::expected<CommitOutcome, std::string> committed = fetch_and_commit(cached);
  if (committed && *committed == CommitOutcome::CacheChanged) committed = fetch_and_commit(CachedFiles{});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace kestrix
