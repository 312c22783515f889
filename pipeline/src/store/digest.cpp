/*
 * Computes SHA-256 digests as lowercase hex text, over bytes in memory at once or over blocks fed
 * one by one to a Sha256. The file functions build on these to hash a file, or to hand one back
 * only when its digest is the expected one.
 */
#include "kestrix/pipeline/store/digest.hpp"

#include <openssl/evp.h>

#include <new>

namespace kestrix {
namespace {

std::string hex_text(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high half of the byte comes first: 0xA7 gives "a7".
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Only the first `length` bytes were filled in: 32 for SHA-256, giving 64 characters.
  return hex_text(std::span(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::add(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

// Finishes the digest, so it is called once, after the last add.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  return hex_text(std::span(digest, length));
}

// The returned function holds a pointer to this object and must not outlive it. It never fails
// itself, so an error from a block reader comes from the reading.
EachBlock Sha256::adding() {
  return [this](std::span<const std::uint8_t> block) -> std::expected<void, OsError> {
    add(block);
    return {};
  };
}

std::expected<std::string, std::string> sha256_hex_in_blocks(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  if (auto added = read_memory_blocks(bytes, digest.adding()); !added)
    return std::unexpected(std::move(added.error().message));
  return digest.hex();
}

std::expected<std::string, std::string> sha256_hex_of_file(const FileDescriptor& file,
                                                           const std::filesystem::path& path,
                                                           std::uint64_t most_bytes) {
  Sha256 digest;
  if (auto read = read_file_blocks(file, path, most_bytes, digest.adding()); !read)
    return std::unexpected(std::move(read.error().message));
  return digest.hex();
}

// Returns the same descriptor that was hashed, so replacing the file at `path` afterwards does not
// change which file the caller holds. A file that is missing, unreadable, too large or different
// gives nothing, without saying which.
std::optional<FileDescriptor> open_file_matching(const std::filesystem::path& path, std::string_view sha256,
                                                 std::uint64_t most_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  auto digest = sha256_hex_of_file(*file, path, most_bytes);
  if (!digest || *digest != sha256) return std::nullopt;
  return std::move(*file);
}

std::optional<Bytes> read_file_matching(const std::filesystem::path& path, std::string_view sha256,
                                        std::uint64_t most_bytes) {
  auto bytes = read_file(path, most_bytes);
  // The comparison is exact, so `sha256` must be in lowercase hex.
  if (!bytes || sha256_hex(*bytes) != sha256) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kestrix
