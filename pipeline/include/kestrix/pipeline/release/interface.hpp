#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/settings.hpp"

// Where the release interface lives and how its URLs are formed.
namespace kestrix {

// Where releases are looked up: the release interface's root URL (no trailing "/") and the
// repository "owner/name", checked with validate_repository.
struct ReleaseSource {
  std::string interface_root;
  std::string repository;
};

// "owner/name": two name components joined by one "/". Returns the text unchanged.
std::expected<std::string, std::string> validate_repository(std::string repository);

// The interface root and the repository of the settings, once the repository has passed
// validate_repository (its error otherwise).
std::expected<ReleaseSource, std::string> release_source(const Settings& settings);

// {root}/repos/{repository}/releases?per_page=100&page={page}
std::string release_page_url(const ReleaseSource& source, std::uint32_t page);

// {root}/repos/{repository}/releases/tags/{kind}%2F{name}%2Fv{version}, every "+" of the
// version sent as "%2B".
std::string release_tag_url(const ReleaseSource& source, std::string_view kind, std::string_view name,
                            std::string_view version);

}  // namespace kestrix
