#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "kestrix/pipeline/store/trusted_root.hpp"

// Finding a cached action or plugin in an ordered list of cache roots and making it ready to
// be opened. This is the one place that knows the order of the cache protocol for a reader:
// the root's "maintenance" lock, the identity's lock, the receipt checked against the binary,
// the immutable snapshot made from exactly the verified bytes.
namespace kestrix {

template <class Receipt>
struct VerifiedCacheEntry {
  std::filesystem::path root;  // the root that held the action or plugin
  Receipt receipt;             // verified against the binary
  Snapshot snapshot;           // of the verified bytes, held open: open the library through it
  // Held while this lives, so that the caller can open and bind the snapshot before an installer
  // or a clean of the same cache gets its turn; dropping it releases them in reverse order.
  CacheEntryLocks locks;
};

using VerifiedAction = VerifiedCacheEntry<ArtifactReceipt>;
using VerifiedPlugin = VerifiedCacheEntry<PluginReceipt>;

// Uses the first trusted root (is_trusted_root, and is_trusted_below for the binary and the receipt), in
// order, in which the binary or its receipt exists; later
// roots are never tried, even when that root's files turn out unusable. No root: "Verified binary for {} is
// missing; run kestrix prep or install" (plugins: "Verified plugin {} is missing; run kestrix prep").
// Otherwise the first failure of the locks, read_verified_receipt or ensure_snapshot.
std::expected<VerifiedAction, std::string> open_verified(std::span<const std::filesystem::path> roots,
                                                         const ArtifactIdentity& identity);
std::expected<VerifiedPlugin, std::string> open_verified(std::span<const std::filesystem::path> roots,
                                                         const PluginIdentity& identity);

}  // namespace kestrix
