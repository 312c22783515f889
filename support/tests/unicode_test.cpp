/*
 * Checks, one code point at a time, how characters are classified and how many terminal columns
 * they take. White space is compared over the whole code space; the other tests sample chosen
 * characters and pin only those answers. The tests share no state.
 */
#include "kestrix/support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrix::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyThe25Characters) {
  // Built in ascending order, because the scan below collects upward and the strings are compared
  // position by position.
  std::u32string expected;
  for (char32_t c = 0x09; c <= 0x0D; ++c) expected.push_back(c);
  expected += U"\u0020\u0085\u00a0\u1680";
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
  expected += U"\u2028\u2029\u202f\u205f\u3000";
  // 5 + 4 + 11 + 5 = 25; a slip in the list stops the test before the scan.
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
  // Combining marks fall on both sides: U+0903 counts, U+0301 below does not.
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
  // The plain space, quotes and backslash are not held here, though U+00A0 is above.
  for (char32_t c : std::u32string_view(U" a'\"\\é中€😀!")) {
    EXPECT_FALSE(is_debug_escaped(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, ColumnWidthOnATerminal) {
  struct Case {
    char32_t c;
    int columns;
  };
  const Case cases[] = {
      {U'a', 1},    {U'é', 1},   {U'€', 1},   {0x00AD, 1},  // soft hyphen shows
      {U'中', 2},   {U'あ', 2},  {U'한', 2},  {0xFF21, 2},  // fullwidth A
      {0x1F600, 2}, {0x3000, 2},                            // emoji, ideographic space
      {0x0301, 0},  {0x20DD, 0}, {0x200D, 0}, {0x200B, 0},  // marks, joiner, zero-width space
      {0x1160, 0},  {0xFEFF, 0},                            // Hangul vowel part, BOM
      {0x00, 0},    {0x1B, 0},   {0x7F, 0},   {0x9B, 0},    // controls
  };
  // The cast prints the code point as a number; C++20 streams reject char32_t.
  for (const Case& c : cases) EXPECT_EQ(column_width(c.c), c.columns) << static_cast<unsigned>(c.c);
}

}  // namespace
}  // namespace kestrix::unicode
