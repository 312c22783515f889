#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestrix/pipeline/release/download_observer.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/installation.hpp"

// Downloading the assets of a resolved release, each checked against its published digest.
namespace kestrix {

// The failure texts of one kind of asset.
struct AssetMessages {
  std::string unlisted;  // no entry in checksums.txt
  std::string absent;    // no asset of that name
  std::string mismatch;  // the body has another digest
};

// Downloads the asset `name` and checks it against its entry in the checksums; `observer`, when
// given, watches the body arrive.
std::expected<CheckedDownload, std::string> download_published(const ResolvedRelease& release,
                                                               std::string_view name,
                                                               const AssetMessages& messages,
                                                               DownloadObserver* observer = nullptr);

}  // namespace kestrix
