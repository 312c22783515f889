/*
 * Turns a kind, a name and a version request into a ResolvedRelease: the concrete version, the
 * asset URLs and the published checksums. find_release checks the name and version first, then
 * either walks the release pages for the greatest stable version or asks for one tag directly.
 * From the release it gets back it collects the assets, then downloads and parses checksums.txt.
 * The first failure at any step ends the lookup and its message is returned.
 */
#include "kestrix/pipeline/release/release_lookup.hpp"

#include <fmt/format.h>

#include "checksum_manifest.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/bytes.hpp"
#include "kestrix/support/out_of_memory.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/semver.hpp"
#include "release_records.hpp"

namespace kestrix {
namespace {

// Must equal the per_page value in release_page_url: a page with fewer entries is taken as the
// last one.
constexpr std::size_t kPageSize = 100;

// What a lookup is doing when it reads the answer from `url`, for a message.
std::string reading(std::string_view url) {
  // The manifest's URL comes out of the release's JSON, so the URL goes through escape_controls
  // before it is put into a message.
  return "reading " + text::escape_controls(url);
}

// The greatest stable version over every page of releases.
std::expected<Release, std::string> latest_release(const ReleaseSource& source, std::string_view kind,
                                                   std::string_view name, const LookupLimits& limits) {
  // The trailing "/v" keeps a name from matching a longer one: "k/ab/v" is no prefix of
  // "k/abc/v1.0.0".
  const std::string prefix = fmt::format("{}/{}/v", kind, name);
  std::optional<Release> best;
  // Holds a meaningful value only once `best` is set; the two are always assigned together.
  semver::Version best_version;
  for (std::uint32_t page = 1;; ++page) {
    const std::string url = release_page_url(source, page);
    auto body = http_get(url, limits.http);
    if (!body) return std::unexpected(std::move(body.error()));
    auto releases = or_not_enough_memory(reading(url), [&] { return read_releases(as_text(*body)); });
    if (!releases) return std::unexpected(std::move(releases.error()));
    for (Release& release : *releases) {
      if (release.draft || release.prerelease || !release.tag_name.starts_with(prefix)) continue;
      auto version = semver::parse_version(std::string_view(release.tag_name).substr(prefix.size()));
      // The tag is judged as well as the flag: 2.0.0-rc.1 is skipped even if the release is not
      // marked as a prerelease. A tag that does not parse is passed over, not reported.
      if (!version || !version->pre.empty()) continue;
      // Releases are compared by version and not by their place in the listing, so every page has
      // to be read. On a tie the one found first stays.
      if (!best || *version > best_version) {
        best_version = std::move(*version);
        best = std::move(release);
      }
    }
    // Comes before the page limit, so a short page exactly at the limit still succeeds. With 100
    // releases in all, page 1 is full and page 2, being empty, ends the loop. A full page at the
    // limit is an error even when a candidate was found, since a later page could hold a greater
    // version.
    if (releases->size() < kPageSize) break;
    if (page == limits.max_release_pages)
      return std::unexpected(fmt::format("Release listing of {} goes on past {} pages of {} releases",
                                         source.repository, limits.max_release_pages, kPageSize));
  }
  if (!best) return std::unexpected(fmt::format("No stable released version of {}", name));
  return std::move(*best);
}

std::expected<Release, std::string> tagged_release(const ReleaseSource& source, std::string_view kind,
                                                   std::string_view name, std::string_view version,
                                                   const LookupLimits& limits) {
  const std::string url = release_tag_url(source, kind, name, version);
  auto body = http_get(url, limits.http);
  if (!body) return std::unexpected(std::move(body.error()));
  auto release = or_not_enough_memory(reading(url), [&] { return read_release(as_text(*body)); });
  if (!release) return std::unexpected(std::move(release.error()));
  // The tag in the answer must be exactly the one asked for; find_release relies on this when it
  // cuts the prefix off. The prerelease flag is not looked at here, so a prerelease can be had by
  // naming its version.
  if (release->draft || release->tag_name != fmt::format("{}/{}/v{}", kind, name, version))
    return std::unexpected(fmt::format("Release does not match {}/{}", name, version));
  return std::move(*release);
}

}  // namespace

std::optional<std::string> find_checksums_asset(const std::unordered_map<std::string, std::string>& assets) {
  auto found = assets.find("checksums.txt");
  if (found == assets.end()) return std::nullopt;
  return found->second;
}

std::expected<ResolvedRelease, std::string> find_release(const ReleaseSource& source, std::string_view kind,
                                                         std::string_view name, std::string_view version,
                                                         const LookupLimits& limits) {
  if (auto ok = check_name_component(name); !ok) return std::unexpected(std::move(ok.error()));
  auto requested = parse_version_spec(version);
  if (!requested) return std::unexpected(std::move(requested.error()));

  // From here on the parsed form of the version is used, both for this choice and for the tag.
  auto release = *requested == "latest" ? latest_release(source, kind, name, limits)
                                        : tagged_release(source, kind, name, *requested, limits);
  if (!release) return std::unexpected(std::move(release.error()));

  ResolvedRelease resolved;
  resolved.catalog.pack = std::string(name);
  resolved.catalog.requested_version = std::move(*requested);
  // Both lookups return only tags that begin with this prefix, so substr stays in range. For kind
  // "k" and name "n", "k/n/v1.2.0" loses five characters and leaves "1.2.0".
  resolved.catalog.concrete_version = release->tag_name.substr(fmt::format("{}/{}/v", kind, name).size());
  resolved.catalog.repository = source.repository;
  // If two assets share a name, the later one's URL wins.
  for (Asset& asset : release->assets)
    resolved.assets.insert_or_assign(std::move(asset.name), std::move(asset.browser_download_url));

  auto manifest_url = find_checksums_asset(resolved.assets);
  if (!manifest_url)
    return std::unexpected(
        fmt::format("Release {}/{} has no checksums.txt", name, resolved.catalog.concrete_version));
  auto manifest = http_get(*manifest_url, limits.http);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto checksums = or_not_enough_memory(reading(*manifest_url),
                                        [&] { return parse_checksum_manifest(as_text(*manifest)); });
  if (!checksums) return std::unexpected(std::move(checksums.error()));
  resolved.catalog.checksums = std::move(*checksums);
  return resolved;
}

}  // namespace kestrix
