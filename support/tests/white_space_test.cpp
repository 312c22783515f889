#include "kestrix/support/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::text {
namespace {

TEST(WhiteSpace, TrimTakesUnicodeWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},                                // no-break and ideographic space only
      {"  a b \n", "a b"},                                         // inner white space stays
      {"\xc2\x85x\xe2\x80\xa8", "x"},                              // next line, line separator
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is no white space
      {" \xff ", "\xff"},                                          // bytes that do not decode are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(WhiteSpace, FormatWhiteSpaceIsTheFourBlanksOfMachineFormats) {
  std::string found;
  for (int c = 0; c < 256; ++c) {
    if (is_format_white_space(static_cast<char>(c))) found.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(found, "\t\n\r ");
}

}  // namespace
}  // namespace kestrix::text
