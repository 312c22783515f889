/*
 * Turns the text of a checksum manifest into a map from file name to digest. The whole body is
 * checked as UTF-8 first, because first_white_space decodes characters without checking them
 * again; each line is then split at its first white space and its digest normalised. The first bad
 * line ends the parse, so a caller gets the full map or an error.
 */
#include "checksum_manifest.hpp"

#include <fmt/format.h>

#include <optional>

#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {
namespace {

// Where the first white-space character of `text` (valid UTF-8) begins and ends, or npos.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded c = utf8::decode_next(text.substr(at));
    if (unicode::is_white_space(c.code_point)) return {at, at + c.length};
    at += c.length;
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One letter case lets digests be compared as plain strings: 'C' becomes 'C' - 'A' + 'a', which is
// 'c'.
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
  if (auto valid = utf8::check(body); !valid) return std::unexpected(std::move(valid.error()));
  ChecksumMap checksums;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = body.find('\n', start);
    // A last line without a newline is taken whole, as substr accepts npos as the length; start
    // then moves to the body's end and stops the loop.
    std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? body.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_white_space(line).empty()) continue;

    // A line that starts with white space gives space_begin 0, hence an empty digest, which is
    // refused below.
    auto [space_begin, space_end] = first_white_space(line);
    if (space_begin == std::string_view::npos) return std::unexpected("Malformed checksum line");
    std::string_view name = text::trim_white_space(line.substr(space_end));
    while (name.starts_with('*')) name.remove_prefix(1);
    if (auto ok = check_name_component(name); !ok) return std::unexpected(std::move(ok.error()));
    auto digest = lowercase_digest(line.substr(0, space_begin));
    // emplace does not replace an entry, so a name listed twice is an error even when both digests
    // are equal.
    if (!digest || !checksums.emplace(name, std::move(*digest)).second)
      return std::unexpected(fmt::format("Invalid or duplicate checksum for {}", name));
  }
  if (checksums.empty()) return std::unexpected("Empty release checksum manifest");
  return checksums;
}

}  // namespace kestrix
