#include "kestrix/support/lowercase.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrix::unicode {
namespace {

TEST(Lowercase, FullMappingOfEveryKind) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"RESIZE blur_2D", "resize blur_2d"},
      {"\u212A", "k"},                               // KELVIN SIGN: three bytes become one
      {"\u2126", "\u03C9"},                          // OHM SIGN
      {"\u0130", "i\u0307"},                         // the one character that becomes two
      {"ÀÉÎÕÜ", "àéîõü"},                            // a run of stride 1
      {"\u0100\u0102\u0101", "\u0101\u0103\u0101"},  // a run of stride 2 and its lower-case members
      {"\u03A3\u0391", "\u03C3\u03B1"},              // sigma without the final-form rule
      {"\u216B", "\u217B"},                          // ROMAN NUMERAL TWELVE
      {"\U00010400", "\U00010428"},                  // DESERET CAPITAL LONG I
      {"ß\u017Fǅ", "ß\u017Fǆ"},                      // lower case stays; title case lowers
      {"中😀", "中😀"},
      {"A\xFF", "a\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lowercase(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kestrix::unicode
