#include "kestrix/support/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrix::utf8 {
namespace {

TEST(Utf8, RoundTripAndInvalidBytes) {
  const std::string text = "aé€😀";
  EXPECT_EQ(decode_replacing_each_byte(text), U"aé€😀");
  EXPECT_EQ(encode(decode_replacing_each_byte(text)), text);
  EXPECT_EQ(replace_invalid_sequences(text), text);
  // Overlong form, a lone continuation byte, an encoded surrogate and a cut-off sequence.
  EXPECT_EQ(decode_replacing_each_byte("\xc0\x80"), U"\uFFFD\uFFFD");
  EXPECT_EQ(decode_replacing_each_byte("\x80x"), U"\uFFFDx");
  EXPECT_EQ(decode_replacing_each_byte("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_replacing_each_byte("\xe2\x82"), U"\uFFFD\uFFFD");
}

// The two replacement rules on the same bytes. They part where a sequence starts well and is cut
// off or broken: the parser's rule replaces each of its bytes, the text rule the whole prefix once.
TEST(Utf8, TheTwoReplacementRulesSideBySide) {
  struct Case {
    std::string_view bytes;
    std::u32string_view each_byte;  // the parser's characters
    std::string_view each_sequence;
  };
  const Case cases[] = {
      {"a\xe2\x82\xac", U"a€", "a€"},                                 // valid: both agree
      {"\xe2\x82z", U"\uFFFD\uFFFDz", "\uFFFDz"},                     // cut off before a letter
      {"\xf0\x9f\x98", U"\uFFFD\uFFFD\uFFFD", "\uFFFD"},              // cut off at the end
      {"\xe0\xa0", U"\uFFFD\uFFFD", "\uFFFD"},                        // cut off after a good second byte
      {"\xc0\x80", U"\uFFFD\uFFFD", "\uFFFD\uFFFD"},                  // overlong: C0 starts nothing
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80x", U"\uFFFDx", "\uFFFDx"},                  // lone continuation byte
      {"a\xff\xc3", U"a\uFFFD\uFFFD", "a\uFFFD\uFFFD"},  // never a lead byte; lead at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_replacing_each_byte(c.bytes), c.each_byte);
    EXPECT_EQ(replace_invalid_sequences(c.bytes), c.each_sequence);
    EXPECT_EQ(is_valid(c.bytes), c.each_sequence == c.bytes);
  }
  // Positions count the parser's characters: after a cut-off sequence the "!" stands at position 3
  // (it would be 2 under the text rule), and that is the column a span there reports.
  const std::u32string source = decode_replacing_each_byte("x\xe2\x82!");
  EXPECT_EQ(source.find(U'!'), 3u);
  EXPECT_EQ(source.size(), 4u);
}

TEST(Utf8, DecodeNextReportsTheBytesItTakes) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    unsigned length;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9z", U'é', 2, true},
      {"\xf0\x9f\x98\x80", U'😀', 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xe2\x82z", kReplacement, 2, false},  // the maximal prefix
      {"\xf0\x9f\x98", kReplacement, 3, false},
      {"\xe0\x9f\x80", kReplacement, 1, false},  // an overlong form fails at its second byte
      {"\xff", kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Decoded decoded = decode_next(c.bytes);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
  }
}

TEST(Utf8, CheckNamesTheFirstFaultAndWhereTheValidTextEnds) {
  EXPECT_TRUE(check("").has_value());
  EXPECT_TRUE(check("ascii \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf").has_value());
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
    auto checked = check(c.text);
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(Utf8, EncodesEveryLength) {
  EXPECT_EQ(encode(U"\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010ffff"),
            "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  std::string out = "a";
  append(out, U'€');
  EXPECT_EQ(out, "a€");
}

}  // namespace
}  // namespace kestrix::utf8
