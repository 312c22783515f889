#include "kestrix/pipeline/store/digest.hpp"

#include <openssl/evp.h>

namespace kestrix {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> read_file_matching(const std::filesystem::path& path, std::string_view sha256) {
  auto bytes = read_file(path);
  if (!bytes || sha256_hex(*bytes) != sha256) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kestrix
