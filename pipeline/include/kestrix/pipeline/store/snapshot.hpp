#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/support/os/files.hpp"

// Immutable copies of verified binaries at <root>/.objects/<sha256>/<file name>. The runtime
// loads modules from these copies, never from a cache file that an installation may replace.
// A snapshot is written once; an existing one is only re-checked, and a corrupt one is reported
// and left as it is.
namespace kestrix {

// A snapshot file held open. ensure_snapshot hashes the content through this very descriptor,
// so a library opened through it (/proc/self/fd/N) is exactly the bytes that were checked, even
// when something renames another file over the path in the meantime.
class Snapshot {
 public:
  // Opens `path` as open_regular_file does (following links) and resolves its canonical path.
  static std::expected<Snapshot, std::string> open(const std::filesystem::path& path);

  // Canonical and absolute: the same text in every process for the same snapshot.
  const std::filesystem::path& path() const noexcept { return path_; }
  const FileDescriptor& file() const noexcept { return file_; }

 private:
  Snapshot(FileDescriptor file, std::filesystem::path path) noexcept
      : file_(std::move(file)), path_(std::move(path)) {}

  FileDescriptor file_;
  std::filesystem::path path_;
};

std::filesystem::path snapshot_path(const std::filesystem::path& root, std::string_view sha256,
                                    std::string_view file_name);

// What a snapshot is made from: bytes in memory (a download) or a verified binary held open,
// which is copied block by block and never held whole.
using SnapshotSource = std::variant<std::span<const std::uint8_t>, const VerifiedBinary*>;

// The caller guarantees that `sha256` is the digest of the source (verified just before); a
// binary that changes in place while it is copied ("{path} changed while it was copied") leaves
// no snapshot. Returns the snapshot, open, after its content read through that descriptor, in
// blocks, matched `sha256`.
std::expected<Snapshot, std::string> ensure_snapshot(const std::filesystem::path& root,
                                                     const ArtifactIdentity& identity,
                                                     const SnapshotSource& source, std::string_view sha256);

std::expected<Snapshot, std::string> ensure_plugin_snapshot(const std::filesystem::path& root,
                                                            const PluginIdentity& identity,
                                                            const SnapshotSource& source,
                                                            std::string_view sha256);

}  // namespace kestrix
