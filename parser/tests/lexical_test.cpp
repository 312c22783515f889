/*
 * Checks the lowest parsing rules one by one: padding, line ends, identifiers, keywords, tokens
 * and reserved words. A rule is called with an Input and a start position; on success it gives the
 * position after what it read, and on failure an error with the position it reached. A success may
 * also carry alt, a failure kept so that a later error can list what else would have fitted. The
 * tests compare positions in characters and turn failures into text to see which expectations
 * survive.
 */
#include "lexical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace kestrix::parser {
namespace {

using testing::error_text;
using testing::normalized_error_text;

// spacing, then the end of the input: stands in for "a text of padding only".
std::expected<Unit, ParseError> padding_only(std::string_view text) {
  // spacing alone would succeed in front of any token; parse_entire adds the demand that nothing
  // is left over.
  Input in(text);
  return parse_entire<Unit>(in, spacing);
}

// Empty text counts as padding. The longest mix closes three comments with three different line
// ends: a carriage return, U+2028 and a form feed.
TEST(Spacing, SkipsWhitespaceAndCommentsEndingWithALineEnd) {
  for (const char* text : {"", " \t\n", "# note\n", "// note\n", "#\n", "\u00a0\u3000\t",
                           "# one\r# two\u2028// three\f", "  # x\r\n  \n"}) {
    EXPECT_TRUE(padding_only(text)) << text;
  }
}

TEST(Spacing, CommentEndsAtEachLineEnd) {
  // After the comment the next token starts directly.
  for (const char* text :
       {"#c\r\nX", "#c\rX", "#c\nX", "#c\u2028X", "#c\u2029X", "#c\fX", "#c\vX", "#c\u0085X"}) {
    Input in(text);
    auto result = spacing(in, 0);
    ASSERT_TRUE(result);
    // Looking at the character instead of a fixed position works for line ends of one and of two
    // characters.
    EXPECT_EQ(in[result->pos], U'X') << text;
  }
  Input crlf("#c\r\n");
  EXPECT_EQ(spacing(crlf, 0)->pos, 4u);  // "\r\n" is read as one line end
}

TEST(Spacing, TrailingCommentWithoutLineEndDoesNotParse) {
  auto result = padding_only("# last line");
  ASSERT_FALSE(result);
  // The text has 11 characters, so the error is an empty span behind the last one. Its message
  // names only two line ends, although others are accepted too.
  EXPECT_EQ(result.error().span, (Span{11, 11}));
  EXPECT_EQ(normalized_error_text(format_parse_error(result.error())),
            "unexpected end of input, expected one of '\\n', '\\r'");
  EXPECT_TRUE(padding_only("# last line\n"));
  EXPECT_FALSE(padding_only("x\n// last"));
}

TEST(Spacing, StopsBeforeTokensAndExpectsCommentStarts) {
  Input in("  x");
  auto result = spacing(in, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pos, 2u);
  // spacing stopped at the x without failing, and alt remembers that a comment could have started
  // there.
  ASSERT_TRUE(result->alt);
  EXPECT_EQ(normalized_error_text(error_text(in, *result->alt)),
            "unexpected character 'x', expected one of '#', '/'");

  Input slash(" /x");  // a single "/" starts no comment and stays for the next rule
  result = spacing(slash, 0);
  EXPECT_EQ(result->pos, 1u);
  // The first slash matched, so the failure lies one character beyond the position where spacing
  // stopped, and only the second slash is expected.
  EXPECT_EQ(result->alt->position, 2u);
  EXPECT_EQ(error_text(slash, *result->alt), "unexpected character 'x', expected '/'");

  Input bom("\ufeffx");  // a byte-order mark is no whitespace
  EXPECT_EQ(spacing(bom, 0)->pos, 0u);
}

TEST(LineEnd, ExpectsCarriageReturnAndLineFeed) {
  Input in("x");
  auto result = line_end(in, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(normalized_error_text(error_text(in, result.error())),
            "unexpected character 'x', expected one of '\\n', '\\r'");
  Input cr("\rx");
  // A carriage return is a complete line end by itself; no line feed has to follow.
  EXPECT_EQ(line_end(cr, 0)->pos, 1u);
}

TEST(Identifier, AsciiLettersDigitsAndUnderscore) {
  struct Case {
    const char* text;
    const char* identifier;  // nullptr: no identifier
  };
  // Matching takes the longest ASCII prefix and leaves the rest for the next rule, so "café" gives
  // "caf" and "a-b" gives "a".
  for (const Case& c :
       {Case{"_x1", "_x1"}, Case{"A_B", "A_B"}, Case{"café", "caf"}, Case{"a-b", "a"}, Case{"a.b", "a"},
        Case{"1x", nullptr}, Case{"-x", nullptr}, Case{"é", nullptr}, Case{"", nullptr}}) {
    Input in(c.text);
    auto result = identifier(in, 0);
    if (c.identifier == nullptr) {
      ASSERT_FALSE(result) << c.text;
      // The failure lists no expected token, so it adds nothing to the message of the rule that
      // called it.
      EXPECT_TRUE(result.error().expects_nothing());
      EXPECT_EQ(result.error().position, 0u);
    } else {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(result->value, c.identifier);
    }
  }
}

TEST(Keyword, MatchesWholeIdentifiersOnly) {
  for (const char* text : {"each", "each(", "each x"}) {
    Input in(text);
    auto result = keyword(in, 0, "each");
    ASSERT_TRUE(result) << text;
    EXPECT_EQ(result->pos, 4u);
  }
  Input accented("trueé");
  // The accented letter is no identifier character, so the word ends before it and the keyword
  // matches.
  EXPECT_EQ(keyword(accented, 0, "true")->pos, 4u);
  for (const char* text : {"eachx", "Each", "each_1"}) {
    Input in(text);
    auto result = keyword(in, 0, "each");
    ASSERT_FALSE(result) << text;
    // A mismatch covers the whole word read, {0, 5} for "eachx", and its position is behind that
    // word. Here this is the end of the text, hence the message.
    EXPECT_EQ(in.span_of(result.error()), (Span{0, in.size()}));
    EXPECT_EQ(result.error().position, in.size());
    EXPECT_TRUE(result.error().expects_nothing());
    EXPECT_EQ(error_text(in, result.error()), "unexpected end of input");
  }
}

TEST(Keyword, PaddedKeyword) {
  for (const char* text : {"else", "  else  ", "# c\nelse\n", "\telse// c\n"}) {
    Input in(text);
    auto result = padded_keyword(in, 0, "else");
    ASSERT_TRUE(result) << text;
    // Padding on both sides is consumed, comments included.
    EXPECT_EQ(result->pos, in.size()) << text;
  }
  Input in(" elsewhere");
  EXPECT_FALSE(padded_keyword(in, 0, "else"));
}

TEST(Keyword, PaddedToken) {
  Input in(" # c\n>>  x");
  auto result = padded_token(in, 0, U">>");
  ASSERT_TRUE(result);
  // Nine characters are consumed: the space, the comment with its line end, the token and two
  // spaces. The x is at index 9.
  EXPECT_EQ(result->pos, 9u);
  Input half(" >x");
  auto failed = padded_token(half, 0, U">>");
  ASSERT_FALSE(failed);
  // After one matching '>' the failure is further on than the one from the padding, so '#' and '/'
  // drop out of the message. In the next case both fail at the same place and their expectations
  // are merged.
  EXPECT_EQ(error_text(half, failed.error()), "unexpected character 'x', expected '>'");
  Input other(" x");
  failed = padded_token(other, 0, U">>");
  ASSERT_FALSE(failed);
  EXPECT_EQ(normalized_error_text(error_text(other, failed.error())),
            "unexpected character 'x', expected one of '#', '/', '>'");
}

TEST(ReservedWords, ExactlyTheElevenWords) {
  for (const char* word :
       {"if", "as", "else", "each", "from", "true", "route", "false", "accept", "import", "pipeline"}) {
    Input in(std::string("  ") + word);
    // The caller supplies the word's span, here shifted by the two leading spaces, and the
    // failure's position is the end of that span.
    auto result = check_reserved_word(in, word, {2, 2 + std::string_view(word).size()});
    ASSERT_FALSE(result) << word;
    EXPECT_EQ(error_text(in, result.error()), "'" + std::string(word) + "' is a reserved keyword");
    EXPECT_EQ(result.error().position, 2 + std::string_view(word).size());
    EXPECT_TRUE(result.error().expects_nothing());
  }
  // Words are compared whole and with case, so "Route" and "pipelines" stay usable as names.
  for (const char* word : {"emit", "plugin", "dim", "Tensor", "Route", "iffy", "pipelines"}) {
    Input in(word);
    auto result = check_reserved_word(in, word, {0, 1});
    ASSERT_TRUE(result) << word;
    EXPECT_EQ(result->value, word);
  }
}

}  // namespace
}  // namespace kestrix::parser
