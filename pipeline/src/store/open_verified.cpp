/*
 * Looks up one cached action or plugin across several roots and returns it verified, as a snapshot
 * with its locks. Both public overloads run the same template, and the Kind they pass supplies the
 * paths, the verifying reader, the snapshot and the error for a missing entry. The first root that
 * qualifies is the only one read: a failure after that ends the call and later roots are not
 * tried.
 */
#include "kestrix/pipeline/store/open_verified.hpp"

#include "cache_entry_kind.hpp"
#include "kestrix/support/os/folders.hpp"

namespace kestrix {
namespace {

using store_detail::ActionKind;
using store_detail::PluginKind;

// The order of `roots` is the order of preference. The result points into the caller's span, so it
// must not outlive it; null means no root qualified.
template <class Kind>
const std::filesystem::path* first_root_holding(std::span<const std::filesystem::path> roots,
                                                const typename Kind::Identity& identity) {
  for (const std::filesystem::path& root : roots) {
    if (!is_trusted_root(root)) continue;
    const std::filesystem::path binary = Kind::binary_path(root, identity);
    const std::filesystem::path receipt = receipt_path(binary);
    // Either file is enough, so a binary without its receipt still selects this root instead of
    // falling through to the next.
    if (!path_exists(binary) && !path_exists(receipt)) continue;
    // Under a relative root, every folder and file on the way must be the user's own too.
    if (is_trusted_below(root, binary.lexically_relative(root)) &&
        is_trusted_below(root, receipt.lexically_relative(root)))
      return &root;
  }
  return nullptr;
}

template <class Kind>
std::expected<VerifiedCacheEntry<typename Kind::Receipt>, std::string> open_verified_as(
    std::span<const std::filesystem::path> roots, const typename Kind::Identity& identity) {
  const std::filesystem::path* root = first_root_holding<Kind>(roots, identity);
  if (root == nullptr) return std::unexpected(Kind::missing(identity));
  // The search ran without these locks, so the entry is read only once they are held. They move
  // into the result and last as long as the caller keeps it.
  auto locks = lock_cache_entry(*root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  auto verified = Kind::read_verified(*root, identity);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto snapshot = Kind::snapshot(*root, identity, &verified->binary, verified->receipt.sha256);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return VerifiedCacheEntry<typename Kind::Receipt>{*root, std::move(verified->receipt), std::move(*snapshot),
                                                    std::move(*locks)};
}

}  // namespace

std::expected<VerifiedAction, std::string> open_verified(std::span<const std::filesystem::path> roots,
                                                         const ArtifactIdentity& identity) {
  return open_verified_as<ActionKind>(roots, identity);
}

std::expected<VerifiedPlugin, std::string> open_verified(std::span<const std::filesystem::path> roots,
                                                         const PluginIdentity& identity) {
  return open_verified_as<PluginKind>(roots, identity);
}

}  // namespace kestrix
