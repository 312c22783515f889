#pragma once

// SHA-256 digests, the one check every cached file passes before it is used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/support/os/files.hpp"

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace kestrix {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// A digest taken piece by piece, for content that is never held whole.
class Sha256 {
 public:
  Sha256();  // std::bad_alloc when the digest finds no memory
  void add(std::span<const std::uint8_t> bytes);
  // add() as a taker of blocks (read_file_blocks, read_memory_blocks); the digest must outlive it.
  EachBlock adding();
  // The digest of everything added, as sha256_hex writes it; nothing may be added after.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The SHA-256 of content held in memory that may be large (a download), taken in blocks as
// read_memory_blocks hands them over: kInterruptedMessage when interrupted.
std::expected<std::string, std::string> sha256_hex_in_blocks(std::span<const std::uint8_t> bytes);

// The SHA-256 of the open `file`, read in blocks (read_file_blocks: refused when larger than
// `most_bytes`, the error naming `path`; kInterruptedMessage when interrupted).
std::expected<std::string, std::string> sha256_hex_of_file(const FileDescriptor& file,
                                                           const std::filesystem::path& path,
                                                           std::uint64_t most_bytes);

// The file at `path`, open, when its SHA-256, taken in blocks, is exactly `sha256`; nothing when it
// is missing, unreadable, larger than `most_bytes` or different, or when reading it was interrupted
// (interrupt_seen() tells). The content is never held whole.
std::optional<FileDescriptor> open_file_matching(const std::filesystem::path& path, std::string_view sha256,
                                                 std::uint64_t most_bytes);

// The whole file when its SHA-256 is exactly `sha256`; nothing when it is missing, unreadable,
// larger than `most_bytes` or different, or when reading it was interrupted.
std::optional<Bytes> read_file_matching(const std::filesystem::path& path, std::string_view sha256,
                                        std::uint64_t most_bytes);

}  // namespace kestrix
