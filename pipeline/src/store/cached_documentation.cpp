/*
 * Finds the documentation of an installed action and returns its text only when the receipt, the
 * release catalog and the file's digest agree. Failing to get the locks is the only error; a later
 * check that fails returns what is filled in so far, either nothing or the installed version
 * without text.
 */
#include "kestrix/pipeline/store/cached_documentation.hpp"

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"

namespace kestrix {

std::expected<CachedDocumentation, std::string> read_cached_documentation(const std::filesystem::path& root,
                                                                          const ArtifactIdentity& identity) {
  auto locks = lock_cache_entry(root, identity);
  if (!locks) return std::unexpected(std::move(locks.error()));
  CachedDocumentation cached;
  auto verified = read_verified_receipt(root, identity);
  if (!verified) return cached;
  const ArtifactReceipt& receipt = verified->receipt;
  // Set before the catalog is read, so a caller still learns the version when the text cannot be
  // confirmed.
  cached.installed_version = receipt.concrete_version;
  auto catalog = read_catalog(root, receipt.identity.pack, receipt.concrete_version);
  if (!catalog || catalog->repository != receipt.repository) return cached;
  auto published = catalog->checksums.find(documentation_asset_name(identity.action()));
  if (published == catalog->checksums.end()) return cached;
  // The expected digest comes from the catalog's checksums.
  cached.text = read_file_matching(documentation_path(artifact_path(root, identity)), published->second,
                                   kMostDocumentationBytes);
  return cached;
}

}  // namespace kestrix
