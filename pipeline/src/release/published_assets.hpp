#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/support/os/files.hpp"

// Downloading the assets of a resolved release, each checked against its published digest.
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

struct KeptOrDownloaded {
  Bytes bytes;
  bool downloaded = false;
};

// The cached copy when there is one with the published digest, else the download of the asset
// `name`, which must have that digest. Serves the binaries of both installers and the
// documentation of actions.
std::expected<KeptOrDownloaded, std::string> keep_or_download(std::optional<Bytes> kept,
                                                              const ResolvedRelease& release,
                                                              std::string_view name, std::string_view digest,
                                                              const AssetMessages& messages);

}  // namespace kestrix
