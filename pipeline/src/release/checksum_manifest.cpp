#include "kestrix/pipeline/release/checksum_manifest.hpp"

#include <fmt/format.h>

#include <optional>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/unicode.hpp"

namespace kestrix {
namespace {

// The character starting at `at` and its length in bytes; the text is valid UTF-8.
std::pair<char32_t, std::size_t> character_at(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {c, length};
}

// Where the first white-space character of `text` begins and ends, or npos.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = character_at(text, at);
    if (unicode::is_white_space(c)) return {at, at + length};
    at += length;
  }
  return {std::string_view::npos, std::string_view::npos};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = character_at(text, 0);
    if (!unicode::is_white_space(c)) break;
    text.remove_prefix(length);
  }
  // Stepping back over continuation bytes finds where the last character begins.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!unicode::is_white_space(character_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> lowercase_digest(std::string_view digest) {
  if (digest.size() != 64) return std::nullopt;
  std::string lowered;
  for (char c : digest) {
    if (!is_hex_digit(c)) return std::nullopt;
    lowered += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lowered;
}

}  // namespace

std::expected<ChecksumMap, std::string> parse_checksum_manifest(std::string_view body) {
  if (auto valid = unicode::check_utf8(body); !valid) return std::unexpected(std::move(valid.error()));
  ChecksumMap checksums;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? body.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;

    auto [space_begin, space_end] = first_white_space(line);
    if (space_begin == std::string_view::npos) return std::unexpected("Malformed checksum line");
    std::string_view name = trim_white_space(line.substr(space_end));
    while (name.starts_with('*')) name.remove_prefix(1);
    if (auto ok = check_name_component(name); !ok) return std::unexpected(std::move(ok.error()));
    auto digest = lowercase_digest(line.substr(0, space_begin));
    if (!digest || !checksums.emplace(name, std::move(*digest)).second)
      return std::unexpected(fmt::format("Invalid or duplicate checksum for {}", name));
  }
  if (checksums.empty()) return std::unexpected("Empty release checksum manifest");
  return checksums;
}

}  // namespace kestrix
