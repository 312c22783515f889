/*
 * Keeps copies of verified binaries in a folder named after their SHA-256 digest and hands them
 * out as open files. Both public ensure functions go through ensure, which takes a lock, writes
 * the copy if there is none, then opens and hashes it whether it is new or old. Since the digest
 * is part of the path, different contents do not compete for one file name.
 */
#include "kestrix/pipeline/store/snapshot.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/bytes.hpp"
#include "kestrix/support/os/folders.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

// Writes the snapshot file at `path` with the bytes `source` was verified to hold, held in
// memory or copied block by block from the open file, and checked on the way.
std::expected<void, OsError> write_snapshot(const std::filesystem::path& root,
                                            const std::filesystem::path& path, const SnapshotSource& source,
                                            std::string_view sha256) {
  // Bytes in memory are written without a digest check here; ensure hashes the finished file
  // afterwards.
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source))
    return write_atomically_below(root, path, *bytes);
  // The source holds a plain pointer, so it must not be null and its binary must stay alive during
  // the copy.
  const VerifiedBinary& binary = *std::get<const VerifiedBinary*>(source);
  return write_atomically_below(root, path, [&](const FileDescriptor& out) -> std::expected<void, OsError> {
    Sha256 digest;
    auto copied = read_file_blocks(binary.file, binary.path, kMostBinaryBytes,
                                   [&](std::span<const std::uint8_t> block) {
                                     // Each block is hashed and written from the same buffer, so
                                     // the digest covers exactly the bytes that went out.
                                     digest.add(block);
                                     return write_all(out.get(), as_text(block));
                                   });
    if (!copied) return copied;
    // Changed in place since it was verified: this copy is not made.
    if (digest.hex() != sha256)
      return std::unexpected(OsError{.message = fmt::format("{} changed while it was copied",
                                                            text::escape_controls(binary.path.native()))});
    return {};
  });
}

// Returns the snapshot for this digest, creating it when absent. An existing file with other
// content is reported as corrupt, not replaced.
std::expected<Snapshot, std::string> ensure(const std::filesystem::path& root, std::string_view lock_prefix,
                                            std::string_view corrupt_message, const std::string& file_name,
                                            const SnapshotSource& source, std::string_view sha256) {
  std::filesystem::path path = snapshot_path(root, sha256, file_name);
  // The lock name holds prefix, digest and file name, so work on other snapshots does not wait
  // here. The lock is taken before the existence test and kept in a local until return, so that
  // two callers do not both find the file missing and write it.
  auto lock = lock_cache(root, fmt::format("{}-{}-{}", lock_prefix, sha256, file_name), false);
  if (!lock) return std::unexpected(std::move(lock.error()));

  if (!path_exists(path)) {
    if (auto written = write_snapshot(root, path, source, sha256); !written)
      return std::unexpected(std::move(written.error().message));
  }
  // Hashed through the descriptor that is handed back, so what is later opened through it is
  // what was checked here (a snapshot just written included).
  auto snapshot = Snapshot::open(path);
  // Opening comes after the write, so new and existing files take the same path through the check.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto content = sha256_hex_of_file(snapshot->file(), path, kMostBinaryBytes);
  if (!content) return std::unexpected(std::move(content.error()));
  if (*content != sha256)
    return std::unexpected(fmt::format("{} {}", corrupt_message, text::escape_controls(path.native())));
  return snapshot;
}

}  // namespace

// Opens the file first and then resolves its path, so a Snapshot carries a path free of symbolic
// links and dot parts. A failure of either step gives the system's message.
std::expected<Snapshot, std::string> Snapshot::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().message));
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error.message());
  return Snapshot(std::move(*file), std::move(canonical));
}

// For example, digest ab12 and file name tool give root/.objects/ab12/tool.
std::filesystem::path snapshot_path(const std::filesystem::path& root, std::string_view sha256,
                                    std::string_view file_name) {
  return root / ".objects" / sha256 / file_name;
}

std::expected<Snapshot, std::string> ensure_snapshot(const std::filesystem::path& root,
                                                     const ArtifactIdentity& identity,
                                                     const SnapshotSource& source, std::string_view sha256) {
  return ensure(root, "snapshot", "Corrupt immutable snapshot", artifact_asset_name(identity), source,
                sha256);
}

// Shares the .objects tree with artifacts; lock prefix, message and asset name differ.
std::expected<Snapshot, std::string> ensure_plugin_snapshot(const std::filesystem::path& root,
                                                            const PluginIdentity& identity,
                                                            const SnapshotSource& source,
                                                            std::string_view sha256) {
  return ensure(root, "plugin-snapshot", "Corrupt plugin snapshot", plugin_asset_name(identity), source,
                sha256);
}

}  // namespace kestrix
