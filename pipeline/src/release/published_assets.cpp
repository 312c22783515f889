/*
 * Fetches one asset of a resolved release and hands it back with its digest once that digest
 * equals the published one. The checksum entry and the URL are both looked up before the request,
 * so a missing one costs no network traffic.
 */
#include "published_assets.hpp"

#include "kestrix/pipeline/release/http_get.hpp"
#include "kestrix/pipeline/store/digest.hpp"

namespace kestrix {

std::expected<CheckedDownload, std::string> download_published(const ResolvedRelease& release,
                                                               std::string_view name,
                                                               const AssetMessages& messages,
                                                               DownloadObserver* observer) {
  auto digest = release.catalog.checksums.find(std::string(name));
  if (digest == release.catalog.checksums.end()) return std::unexpected(messages.unlisted);
  auto url = release.assets.find(std::string(name));
  if (url == release.assets.end()) return std::unexpected(messages.absent);
  auto body = http_get(url->second, {}, observer);
  if (!body) return std::unexpected(std::move(body.error()));
  auto sha256 = sha256_hex_in_blocks(*body);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  // The digests are compared as text, so the checksum entry must be spelled exactly as
  // sha256_hex_in_blocks writes it.
  if (*sha256 != digest->second) return std::unexpected(messages.mismatch);
  return CheckedDownload{std::move(*body), std::move(*sha256)};
}

}  // namespace kestrix
