#pragma once

// The most bytes each kind of cache file may hold. A larger file is refused before it is read
// ("{path} is larger than {bound}"): anyone who can write in a shared cache, or a damaged disk,
// could otherwise make a command read gigabytes, or ask for more memory than there is, from a
// file whose stated size costs no disk at all.

#include <cstdint>

namespace kestrix {

// A receipt holds an identity, a repository, a digest and the action's plugin requirements: a
// few hundred bytes, a few KiB for an action that needs many plugins.
inline constexpr std::uint64_t kMostReceiptBytes = std::uint64_t{1} << 20;

// A catalog holds a line of about 120 bytes for each file a release publishes: this is room for
// over half a million, and loads read a catalog of that size in a fraction of a second. An
// installation refuses to write a larger one.
inline constexpr std::uint64_t kMostCatalogBytes = std::uint64_t{64} << 20;

// An action's documentation is a page of Markdown.
inline constexpr std::uint64_t kMostDocumentationBytes = std::uint64_t{16} << 20;

// A binary's bound is also the release client's cap on a download, so that every binary an
// installation wrote verifies. Binaries are hashed and copied in blocks, never held whole to be
// verified.
inline constexpr std::uint64_t kMostBinaryBytes = std::uint64_t{2} << 30;

}  // namespace kestrix
