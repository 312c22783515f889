#include "published_assets.hpp"

#include "kestrix/pipeline/release/http_get.hpp"
#include "kestrix/pipeline/store/digest.hpp"

namespace kestrix {

std::expected<KeptOrDownloaded, std::string> keep_or_download(std::optional<Bytes> kept,
                                                              const ResolvedRelease& release,
                                                              std::string_view name, std::string_view digest,
                                                              const AssetMessages& messages) {
  if (kept) return KeptOrDownloaded{std::move(*kept), false};
  auto url = release.assets.find(std::string(name));
  if (url == release.assets.end()) return std::unexpected(messages.absent);
  auto body = http_get(url->second);
  if (!body) return std::unexpected(std::move(body.error()));
  if (sha256_hex(*body) != digest) return std::unexpected(messages.mismatch);
  return KeptOrDownloaded{std::move(*body), true};
}

std::expected<Bytes, std::string> download_published(const ResolvedRelease& release, std::string_view name,
                                                     const AssetMessages& messages) {
  auto digest = release.catalog.checksums.find(std::string(name));
  if (digest == release.catalog.checksums.end()) return std::unexpected(messages.unlisted);
  auto fetched = keep_or_download(std::nullopt, release, name, digest->second, messages);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->bytes);
}

}  // namespace kestrix
