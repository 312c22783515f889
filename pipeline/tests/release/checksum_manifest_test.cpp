#include "checksum_manifest.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kOther = std::string(64, 'e');

TEST(ChecksumManifest, ReadsEntriesWithTheirUsualVariations) {
  struct Case {
    std::string body;
    ChecksumMap expected;
  };
  const Case cases[] = {
      {kLower + "  a.dll\n", {{"a.dll", kLower}}},
      // Upper-case digest, star prefixes (every one), CRLF, blank lines, no final line feed.
      {kUpper + "  *tool_action-1.0.0-windows-x86_64.dll\r\n\r\n   \n\t\n" + kOther + " **b\r\n" + kLower +
           "\tc_SPEC.md",
       {{"tool_action-1.0.0-windows-x86_64.dll", kLower}, {"b", kOther}, {"c_SPEC.md", kLower}}},
      // A final carriage return without a line feed is trimmed from the name.
      {kLower + " a\r", {{"a", kLower}}},
      // Any Unicode white space separates and trims: an ideographic space, a no-break space.
      {kLower + "\u3000a\u00a0\n", {{"a", kLower}}},
      // Names are ordered by their bytes, whatever the order of the lines.
      {kLower + " b\n" + kOther + " B\n" + kLower + " a\n", {{"B", kOther}, {"a", kLower}, {"b", kLower}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_checksum_manifest(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
}

TEST(ChecksumManifest, RefusalsNameTheFault) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "Empty release checksum manifest"},
      {"\n \r\n\t\n", "Empty release checksum manifest"},
      {kLower + "\n", "Malformed checksum line"},
      {kLower + " ok\n" + kLower, "Malformed checksum line"},
      // Leading white space leaves the digest empty.
      {"  " + kLower + "\n", "Invalid or duplicate checksum for " + kLower},
      {kLower.substr(1) + " a\n", "Invalid or duplicate checksum for a"},
      {kLower + "0 a\n", "Invalid or duplicate checksum for a"},
      {"g" + kLower.substr(1) + " a\n", "Invalid or duplicate checksum for a"},
      {kLower + " a\n" + kUpper + " *a\n", "Invalid or duplicate checksum for a"},
      {kLower + " dir/a\n", "Invalid artifact name component 'dir/a'"},
      {kLower + " ..\n", "Invalid artifact name component '..'"},
      {kLower + " *\n", "Invalid artifact name component ''"},
      {kLower + " two words\n", "Invalid artifact name component 'two words'"},
      // The name is checked before the digest.
      {"xyz a b\n", "Invalid artifact name component 'a b'"},
      {kLower + " a\xff\n", "invalid utf-8 sequence of 1 bytes from index 66"},
      {kLower + " a\xe2\x82", "incomplete utf-8 byte sequence from index 66"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_checksum_manifest(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace kestrix
