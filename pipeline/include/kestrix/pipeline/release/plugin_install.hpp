#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrix/pipeline/release/download_observer.hpp"
#include "kestrix/pipeline/release/release_lookup.hpp"
#include "kestrix/pipeline/store/identity.hpp"

// Installing one runtime plugin of a plugin release into the plugin cache.
namespace kestrix {

// Puts the plugin `identity` of `release` (found in `repository` with kind plugins) into the
// cache at `root`: binary, receipt, immutable snapshot and the release's catalog. The binary is
// checked against the release's checksums before anything is written; a cached binary with the
// published digest is kept unless `force` is set. As for actions, no cache lock is held while
// the binary is downloaded; `observer`, when given, watches its body arrive. True when the binary
// was downloaded.
std::expected<bool, std::string> install_plugin(std::string_view repository,
                                                const std::filesystem::path& root,
                                                const PluginIdentity& identity,
                                                const ResolvedRelease& release, bool force,
                                                DownloadObserver* observer = nullptr);

}  // namespace kestrix
