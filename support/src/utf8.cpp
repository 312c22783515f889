/*
 * Decodes, checks, repairs and encodes UTF-8. The decoding functions share one strict step, which
 * reports a code point or a fault together with the number of bytes it covers, and the loops
 * advance by that length. They differ in what they do with a fault: stop and describe it, replace
 * the whole faulty sequence once, or replace each of its bytes. Encoding goes through append.
 */
#include "kestrix/support/utf8.hpp"

#include <cstring>
#include <optional>

namespace kestrix::utf8 {
namespace {

// The strict decoding step, inlined into the loops below. The ranges allowed for the second byte
// exclude overlong forms (E0, F0), encoded surrogates (ED) and code points above U+10FFFF (F4);
// a lead byte outside C2..F4 starts no sequence at all.
inline Decoded step(const unsigned char* bytes, std::size_t size) noexcept {
  // Reads the first byte unconditionally, so size must be at least 1; the loops below test for the
  // end before each call.
  const unsigned char b0 = bytes[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  std::uint8_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1, false, false};
  }
  // On a fault the length is i, the bytes accepted so far, and the offending byte is left for the
  // next step. E2 82 at the end of the input gives length 2 and cut_off; E2 41 gives length 1, and
  // 41 is then decoded on its own.
  for (std::uint8_t i = 1; i < length; ++i) {
    if (i >= size) return {kReplacement, i, false, true};
    const unsigned char b = bytes[i];
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {kReplacement, i, false, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true, false};
}

const unsigned char* as_bytes(std::string_view text) noexcept {
  return reinterpret_cast<const unsigned char*>(text.data());
}

struct Fault {
  std::size_t index;
  Decoded at;
};

std::optional<Fault> first_fault(std::string_view bytes) noexcept {
  const unsigned char* data = as_bytes(bytes);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded c = step(data + i, bytes.size() - i);
    if (!c.valid) return Fault{i, c};
    i += c.length;
  }
  return std::nullopt;
}

}  // namespace

Decoded decode_next(std::string_view bytes) noexcept {
  return step(as_bytes(bytes), bytes.size());
}

bool is_valid(std::string_view bytes) noexcept {
  return !first_fault(bytes);
}

std::expected<void, std::string> check(std::string_view bytes) {
  const std::optional<Fault> fault = first_fault(bytes);
  if (!fault) return {};
  // "a" followed by E2 82 is incomplete from index 1; "a" followed by FF is an invalid sequence of
  // 1 bytes from index 1.
  if (fault->at.cut_off)
    return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(fault->index));
  return std::unexpected("invalid utf-8 sequence of " + std::to_string(fault->at.length) +
                         " bytes from index " + std::to_string(fault->index));
}

std::u32string decode_replacing_each_byte(std::string_view bytes) {
  // Written into a buffer sized for the worst case (one character per byte, left uninitialised),
  // then trimmed.
  std::u32string out;
  out.resize_and_overwrite(bytes.size(), [bytes](char32_t* buffer, std::size_t) {
    char32_t* dst = buffer;
    const unsigned char* data = as_bytes(bytes);
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
      // Runs of ASCII, the bulk of any pipeline, eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        // A set top bit in any of the eight bytes means non-ASCII. The mask is the same for each
        // byte, so the byte order of the machine does not matter.
        if (word & 0x8080808080808080u) break;
        for (std::size_t k = 0; k < 8; ++k) dst[k] = data[i + k];
        dst += 8;
        i += 8;
      }
      // The ASCII loop may have consumed the last byte, and step needs one to read.
      if (i >= n) break;
      const Decoded c = step(data + i, n - i);
      *dst++ = c.code_point;
      // A fault advances by one byte whatever its length, so a cut-off E2 82 gives two
      // replacements here but one in replace_invalid_sequences.
      i += c.valid ? c.length : 1;
    }
    return static_cast<std::size_t>(dst - buffer);
  });
  return out;
}

std::string replace_invalid_sequences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const unsigned char* data = as_bytes(bytes);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded c = step(data + i, bytes.size() - i);
    if (c.valid) {
      out.append(bytes.substr(i, c.length));
    } else {
      append(out, kReplacement);
    }
    i += c.length;
  }
  return out;
}

// The value is encoded by size alone, so the caller has to pass a valid code point. U+00E9 becomes
// C3 A9.
void append(std::string& out, char32_t c) {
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

std::string encode(std::u32string_view text) {
  std::string out;
  // One byte per character is the least the result can take; other than ASCII makes it grow.
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

}  // namespace kestrix::utf8
