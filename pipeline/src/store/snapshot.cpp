#include "kestrix/pipeline/store/snapshot.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/os/folders.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

std::expected<Snapshot, std::string> ensure(const std::filesystem::path& root, std::string_view lock_prefix,
                                            std::string_view corrupt_message, const std::string& file_name,
                                            std::span<const std::uint8_t> bytes, std::string_view sha256) {
  std::filesystem::path path = snapshot_path(root, sha256, file_name);
  auto lock = lock_cache(root, fmt::format("{}-{}-{}", lock_prefix, sha256, file_name), false);
  if (!lock) return std::unexpected(std::move(lock.error()));

  if (!path_exists(path)) {
    if (auto written = write_atomically_below(root, path, bytes); !written)
      return std::unexpected(std::move(written.error()));
  }
  // Hashed through the descriptor that is handed back, so what is later opened through it is
  // what was checked here (a snapshot just written included).
  auto snapshot = Snapshot::open(path);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto content = read_open_file(snapshot->file());
  if (!content) return std::unexpected(std::move(content.error()));
  if (sha256_hex(*content) != sha256)
    return std::unexpected(fmt::format("{} {}", corrupt_message, text::escape_controls(path.native())));
  return snapshot;
}

}  // namespace

std::expected<Snapshot, std::string> Snapshot::open(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error.message());
  return Snapshot(std::move(*file), std::move(canonical));
}

std::filesystem::path snapshot_path(const std::filesystem::path& root, std::string_view sha256,
                                    std::string_view file_name) {
  return root / ".objects" / sha256 / file_name;
}

std::expected<Snapshot, std::string> ensure_snapshot(const std::filesystem::path& root,
                                                     const ArtifactIdentity& identity,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view sha256) {
  return ensure(root, "snapshot", "Corrupt immutable snapshot", artifact_asset_name(identity), bytes, sha256);
}

std::expected<Snapshot, std::string> ensure_plugin_snapshot(const std::filesystem::path& root,
                                                            const PluginIdentity& identity,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::string_view sha256) {
  return ensure(root, "plugin-snapshot", "Corrupt plugin snapshot", plugin_asset_name(identity), bytes,
                sha256);
}

}  // namespace kestrix
