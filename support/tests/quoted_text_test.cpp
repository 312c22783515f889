#include "kestrix/support/quoted_text.hpp"

#include <gtest/gtest.h>

namespace kestrix::text {
namespace {

TEST(QuotedText, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"it's", R"("it's")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {std::string("a\tb\rc\0d", 7), R"("a\tb\rc\0d")"},
      {"e\u0301", R"("e\u{301}")"},                       // a combining mark
      {"\x1b\u200b\u00ad", R"("\u{1b}\u{200b}\u{ad}")"},  // control and formats
      {"größe 中 😀 ~", "\"größe 中 😀 ~\""},
      {"e\xcc\x81 nbsp\xc2\xa0 \x7f \xe2\x80\x8b ok\xc3\xa9", R"("e\u{301} nbsp\u{a0} \u{7f} \u{200b} oké")"},
      {"bad \xff byte \xe2\x82", "\"bad \xef\xbf\xbd byte \xef\xbf\xbd\""},  // replaced, once per sequence
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(quote(c.text), c.quoted);
  }
  std::string out = "[";
  append_quoted(out, "x");
  EXPECT_EQ(out, "[\"x\"");  // appended to what is there
}

// Outside text in a message: control characters escaped as the quoted form writes them, every other
// character (quotes, backslashes, formats, combining marks) as it is; with the layout kept, line
// feeds, tabs and a carriage return that ends a line stand too.
TEST(EscapedControls, OnlyControlCharactersAreEscaped) {
  struct Case {
    std::string text;
    std::string_view escaped;
    std::string_view kept;
  };
  const Case cases[] = {
      {"plain name-1.0_x", "plain name-1.0_x", "plain name-1.0_x"},
      {"it's \"q\" C:\\dir", "it's \"q\" C:\\dir", "it's \"q\" C:\\dir"},
      {"\x1b]0;title\x07\x1b[2J", R"(\u{1b}]0;title\u{7}\u{1b}[2J)", R"(\u{1b}]0;title\u{7}\u{1b}[2J)"},
      {"a\nb\tc", R"(a\nb\tc)", "a\nb\tc"},
      {"line\r\nnext\rover", R"(line\r\nnext\rover)", "line\r\nnext\\rover"},
      {std::string("nul\0x\x7f", 6), R"(nul\0x\u{7f})", R"(nul\0x\u{7f})"},
      {"c1 \xc2\x9b"
       "31m",
       R"(c1 \u{9b}31m)", R"(c1 \u{9b}31m)"},
      {"e\u0301 \u200b 中文", "e\u0301 \u200b 中文", "e\u0301 \u200b 中文"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(escape_controls(c.text), c.escaped);
    EXPECT_EQ(escape_controls(c.text, Layout::Kept), c.kept);
    // Escaping twice changes nothing more: an escape is made of printing characters.
    EXPECT_EQ(escape_controls(escape_controls(c.text)), c.escaped);
  }
  std::string out = "[";
  append_escaped_controls(out, "\x1b");
  EXPECT_EQ(out, R"([\u{1b})");  // appended to what is there
}

}  // namespace
}  // namespace kestrix::text
