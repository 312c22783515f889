#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

// A release's checksums.txt: one "{sha256} {file name}" entry a line.
namespace kestrix {

// File name -> SHA-256 in 64 lowercase hexadecimal digits, ordered by the bytes of the names.
using ChecksumMap = std::map<std::string, std::string>;

// Lines end at "\n" (a "\r" before it goes too); blank lines are skipped. The digest is the text
// before a line's first white-space character (64 hexadecimal digits of either case); the name is
// the rest, trimmed, every leading "*" removed, and must be a name component listed once.
// Never returns an empty map.
std::expected<ChecksumMap, std::string> parse_checksum_manifest(std::string_view body);

}  // namespace kestrix
