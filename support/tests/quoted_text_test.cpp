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

}  // namespace
}  // namespace kestrix::text
