#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Where the release interface lives and how its URLs are formed.
namespace kestrix {

inline constexpr std::string_view kDefaultInterfaceRoot = "https://api.github.com";

// KESTRIX_API_URL when set and not empty, else the default; one trailing "/" is dropped.
std::string interface_root();

// "owner/name": two name components joined by one "/". Returns the text unchanged.
std::expected<std::string, std::string> validate_repository(std::string repository);

// {root}/repos/{repository}/releases?per_page=100&page={page}
std::string release_page_url(std::string_view repository, std::uint32_t page);

// {root}/repos/{repository}/releases/tags/{kind}%2F{name}%2Fv{version}, every "+" of the
// version sent as "%2B".
std::string release_tag_url(std::string_view repository, std::string_view kind, std::string_view name,
                            std::string_view version);

}  // namespace kestrix
