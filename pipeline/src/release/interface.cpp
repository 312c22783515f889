/*
 * Checks the configured repository name and builds the release URLs from it. release_source runs
 * validate_repository before it fills a ReleaseSource, and the two URL builders paste
 * source.repository into the path as it stands. One URL asks for a page of releases, the other for
 * a single release by its tag.
 */
#include "kestrix/pipeline/release/interface.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestrix/pipeline/store/identity.hpp"

namespace kestrix {

std::expected<std::string, std::string> validate_repository(std::string repository) {
  std::vector<std::string_view> parts;
  std::string_view rest = repository;
  while (true) {
    // On the last part find gives npos, and substr(0, npos) takes all that is left. Empty parts
    // count too, so "a//b" has three parts and is refused.
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 2) return std::unexpected("Repository must be owner/name");
  for (std::string_view part : parts) {
    if (auto ok = check_name_component(part); !ok) return std::unexpected(std::move(ok.error()));
  }
  return repository;
}

std::expected<ReleaseSource, std::string> release_source(const Settings& settings) {
  auto repository = validate_repository(settings.repository);
  if (!repository) return std::unexpected(std::move(repository.error()));
  return ReleaseSource{settings.interface_root, std::move(*repository)};
}

std::string release_page_url(const ReleaseSource& source, std::uint32_t page) {
  return fmt::format("{}/repos/{}/releases?per_page=100&page={}", source.interface_root, source.repository,
                     page);
}

std::string release_tag_url(const ReleaseSource& source, std::string_view kind, std::string_view name,
                            std::string_view version) {
  std::string escaped;
  for (char c : version) {
    // The tag has to stay one path segment, hence the %2F for its slashes below. In the version
    // only '+' is rewritten: 1.2.0+b1 becomes 1.2.0%2Bb1.
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped += c;
    }
  }
  return fmt::format("{}/repos/{}/releases/tags/{}%2F{}%2Fv{}", source.interface_root, source.repository,
                     kind, name, escaped);
}

}  // namespace kestrix
