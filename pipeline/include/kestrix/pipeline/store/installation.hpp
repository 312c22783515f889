#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/os/files.hpp"

// The writing side of the caches: putting one action or plugin into a cache root, as one
// transaction. The installer says what its release publishes and how to fetch it; the store
// decides what to fetch and when. The cache entry's locks ("maintenance" shared, then the
// identity's lock) are held only for two short moments: while the installation looks at which
// files the cache already holds with the published digests, and while it looks again and
// writes. What is missing is fetched between the two with no lock held, so that a slow server
// never keeps a load, a listing or a clean of that cache waiting.
namespace kestrix {

// A download checked against its published digest. It carries the digest it was checked with,
// so that nothing downloaded is hashed twice.
struct CheckedDownload {
  Bytes bytes;
  std::string sha256;
};

// Fetches one thing, with no cache lock held; a failure ends the installation with its text.
template <class T>
using Fetch = std::function<std::expected<T, std::string>()>;

// A file of a release, which the cache may already hold.
struct PublishedFile {
  std::string_view sha256;          // its published digest
  Fetch<CheckedDownload> download;  // asked only when the cache does not hold it
};

// What a release publishes of one action, and how to fetch it.
struct PublishedAction {
  PublishedFile binary;
  std::optional<PublishedFile> documentation;  // none: the release publishes no documentation
  // For the installation's identity, its `sha256` the binary's published digest. Fetched after
  // the files, once: an action's plugins are read from its release too.
  Fetch<ArtifactReceipt> receipt;
  const ReleaseCatalog& catalog;  // the release's
};

// What a release publishes of one plugin, and how to fetch it.
struct PublishedPlugin {
  PublishedFile binary;
  Fetch<PluginReceipt> receipt;  // as for actions
  const ReleaseCatalog& catalog;
};

// Puts the action or plugin `identity` into the cache at `root`:
//  1. Unless `force` is set, looks under the cache entry's locks at which of the binary and the
//     documentation the cache holds with their published digests (a file missing or unreadable
//     is not held). Those are kept.
//  2. With no lock held, downloads the others (the binary, then the documentation), then fetches
//     the receipt.
//  3. Under the locks, reads every kept file again, then writes, in this order and each file
//     atomically: the immutable snapshot of the binary, the binary (when downloaded), an action's
//     documentation (when published), the receipt, the catalog. The first failure ends it; files
//     written before it stay.
//  4. When a kept file no longer has its digest in step 3 (another process replaced or removed
//     it since the look), nothing is written: what the first round did not fetch is fetched, now
//     keeping nothing, and step 3 runs once more.
// Refused before anything is written: an action receipt for another identity ("Receipt identity
// does not match requested {}"), a plugin receipt that verify_plugin_receipt refuses against the
// binary (its message). A lock failure is the lock's text, a fetch's failure its own. An interrupt
// while a cached file is hashed, or while a file is written, ends it with kInterruptedMessage and
// leaves no partly written file. True when the binary was downloaded.
std::expected<bool, std::string> install_cache_entry(const std::filesystem::path& root,
                                                     const ArtifactIdentity& identity,
                                                     const PublishedAction& published, bool force);
std::expected<bool, std::string> install_cache_entry(const std::filesystem::path& root,
                                                     const PluginIdentity& identity,
                                                     const PublishedPlugin& published, bool force);

}  // namespace kestrix
