#include "kestrix/support/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace kestrix::unicode {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodePointRange& r) { return value < r.first; });
  if (it == std::begin(table)) return false;
  return c <= std::prev(it)->last;
}

}  // namespace

bool is_white_space_above_ascii(char32_t c) {
  return in_table(kWhiteSpace, c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  return in_table(kAlphanumeric, c);
}

bool is_debug_escaped(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return in_table(kDebugEscaped, c);
}

std::u32string decode_utf8(std::string_view text) {
  // Written into a buffer sized for the worst case (one character per byte, left uninitialised), then
  // trimmed.
  std::u32string out;
  out.resize_and_overwrite(text.size(), [text](char32_t* buffer, std::size_t) {
    char32_t* dst = buffer;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      // Runs of ASCII, the bulk of any pipeline, eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word & 0x8080808080808080u) break;
        for (std::size_t k = 0; k < 8; ++k) dst[k] = bytes[i + k];
        dst += 8;
        i += 8;
      }
      if (i >= n) break;
      const unsigned char b0 = bytes[i];
      if (b0 < 0x80) {
        *dst++ = b0;
        ++i;
        continue;
      }
      std::size_t len = 0;
      char32_t cp = 0;
      char32_t min = 0;
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
      }
      bool valid = len != 0 && i + len <= n;
      for (std::size_t k = 1; valid && k < len; ++k) {
        const unsigned char b = bytes[i + k];
        if ((b & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
      if (valid) {
        *dst++ = cp;
        i += len;
      } else {
        *dst++ = 0xFFFD;  // one replacement character per byte that starts no valid sequence
        ++i;
      }
    }
    return static_cast<std::size_t>(dst - buffer);
  });
  return out;
}

std::expected<void, std::string> check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // The range the second byte must fall in depends on the first (no overlong forms, no
    // surrogates, nothing above U+10FFFF); every later byte is a plain continuation byte.
    std::size_t len = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    if (len == 0) return std::unexpected("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n)
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
      const unsigned char b = bytes[i + k];
      const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
      if (!fits)
        return std::unexpected("invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                               std::to_string(i));
    }
    i += len;
  }
  return {};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace kestrix::unicode
