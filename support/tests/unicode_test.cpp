#include "kestrix/support/unicode.hpp"

#include <gtest/gtest.h>

namespace kestrix::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyThe25Characters) {
  std::u32string expected;
  for (char32_t c = 0x09; c <= 0x0D; ++c) expected.push_back(c);
  expected += U"\u0020\u0085\u00a0\u1680";
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
  expected += U"\u2028\u2029\u202f\u205f\u3000";
  ASSERT_EQ(expected.size(), 25u);
  std::u32string found;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Unicode, AlphanumericCoversLettersAndNumbersOfEveryScript) {
  for (char32_t c : std::u32string_view(U"azAZ09ßöéЖ中ا٣²ⅫⅣ\u0903")) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : std::u32string_view(U"+-._/ ,!#\u0301\u200d€")) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, DebugEscapedHoldsControlsFormatsAndMarks) {
  for (unsigned c :
       {0x00u, 0x1Fu, 0x7Fu, 0x85u, 0xA0u, 0xADu, 0x0301u, 0x200Du, 0x2028u, 0xFEFFu, 0xE000u, 0x10FFFFu}) {
    EXPECT_TRUE(is_debug_escaped(c)) << c;
  }
  for (char32_t c : std::u32string_view(U" a'\"\\é中€😀!")) {
    EXPECT_FALSE(is_debug_escaped(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, Utf8RoundTripAndInvalidBytes) {
  const std::string text = "aé€😀";
  EXPECT_EQ(decode_utf8(text), U"aé€😀");
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  // Overlong form, a lone continuation byte, an encoded surrogate and a cut-off sequence.
  EXPECT_EQ(decode_utf8("\xc0\x80"), U"\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8("\x80x"), U"\uFFFDx");
  EXPECT_EQ(decode_utf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8("\xe2\x82"), U"\uFFFD\uFFFD");
}

TEST(Unicode, CheckUtf8NamesTheFirstFaultAndWhereTheValidTextEnds) {
  EXPECT_TRUE(check_utf8("").has_value());
  EXPECT_TRUE(check_utf8("ascii \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf").has_value());
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto checked = check_utf8(c.text);
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrix::unicode
