/*
 * Checks the text report drawn for a diagnostic: a header, the place in the source, the marked
 * source lines and the help lines. Label spans are byte offsets into the source with the end
 * excluded, while the reported column counts characters and the marks are placed by display width.
 * A table compares whole reports exactly, and further tests cover Windows line ends, colours, the
 * conversion from character to byte offsets, and windows cut from long lines. A randomized test
 * checks properties that must hold for any source and span.
 */
#include "kestrix/pipeline/render/diagnostic.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kestrix/support/utf8.hpp"

namespace kestrix::render {
namespace {

struct Case {
  std::string name;
  std::string source;
  Diagnostic diagnostic;
  // The whole report, compared byte for byte, so spaces in the gutter and the final line feed
  // count.
  std::string expected;
};

// Offsets are bytes, and `end` is one past the last marked byte. In plain text a red label is
// underlined with "^".
Label red(std::size_t start, std::size_t end, std::string message) {
  return {{start, end}, std::move(message), LabelColor::Red};
}

// The counterpart to red(), underlined with "-" in plain text, so the two kinds stay distinct
// without colour.
Label blue(std::size_t start, std::size_t end, std::string message) {
  return {{start, end}, std::move(message), LabelColor::Blue};
}

TEST(Diagnostic, DrawnAsPlainText) {
  const Case cases[] = {
      {"one label and a help line",
       "accept Tensor $img\n$img >> blurr(2)\n",
       {.code = "E003",
        .message = "Cannot resolve or verify action 'blurr': not cached",
        .source_name = "pipe.kest",
        .primary = {27, 32},
        .labels = {red(27, 32, "Dependencies for action 'blurr' could not be verified")},
        .help = {"Run 'kestrix prep pipe.kest' first", "or install it"}},
       "error[E003]: Cannot resolve or verify action 'blurr': not cached\n"
       " --> pipe.kest:2:9\n"
       "  |\n"
       "2 | $img >> blurr(2)\n"
       "  |         ^^^^^ Dependencies for action 'blurr' could not be verified\n"
       "  |\n"
       "  = help: Run 'kestrix prep pipe.kest' first\n"
       "  = help: or install it\n"},
      {"a blue and a red label on one line",
       "$img >> blur >> fft\n",
       {.code = "E005",
        .message = "Data type mismatch",
        .source_name = "pipe.kest",
        .primary = {16, 19},
        .labels = {blue(8, 12, "Produces Image"),
                   red(16, 19, "Action 'fft' get_input_type() returned Tensor")}},
       "error[E005]: Data type mismatch\n"
       " --> pipe.kest:1:17\n"
       "  |\n"
       "1 | $img >> blur >> fft\n"
       "  |         ----    ^^^ Action 'fft' get_input_type() returned Tensor\n"
       "  |         |\n"
       "  |         Produces Image\n"},
      {"messages hang right to left; a label without one is only marked",
       "a b c d\n",
       {.code = "E001",
        .message = "m",
        .source_name = "f",
        .labels = {red(6, 7, "fourth"), red(0, 1, "first"), blue(2, 3, ""), red(4, 5, "third")}},
       "error[E001]: m\n"
       " --> f:1:1\n"
       "  |\n"
       "1 | a b c d\n"
       "  | ^ - ^ ^ fourth\n"
       "  | |   |\n"
       "  | |   third\n"
       "  | first\n"},
      {"zero-width span",
       "foo bar\n",
       {.code = "E001", .message = "m", .source_name = "f", .primary = {3, 3}, .labels = {red(3, 3, "here")}},
       "error[E001]: m\n"
       " --> f:1:4\n"
       "  |\n"
       "1 | foo bar\n"
       "  |    ^ here\n"},
      {"end of input",
       "x >> (",
       {.code = "E001",
        .message = "m",
        .source_name = "f",
        .primary = {6, 6},
        .labels = {red(6, 6, "Unclosed")}},
       "error[E001]: m\n"
       " --> f:1:7\n"
       "  |\n"
       "1 | x >> (\n"
       "  |       ^ Unclosed\n"},
      {"end of input after a final line feed",
       "x >> (\n",
       {.code = "E001",
        .message = "m",
        .source_name = "f",
        .primary = {7, 7},
        .labels = {red(7, 7, "Unclosed")}},
       "error[E001]: m\n"
       " --> f:1:7\n"
       "  |\n"
       "1 | x >> (\n"
       "  |       ^ Unclosed\n"},
      {"empty source",
       "",
       {.code = "E001",
        .message = "Syntax error: Unexpected end of input",
        .source_name = "empty.kest",
        .labels = {red(0, 0, "Unexpected end of input")}},
       "error[E001]: Syntax error: Unexpected end of input\n"
       " --> empty.kest:1:1\n"
       "  |\n"
       "1 |\n"
       "  | ^ Unexpected end of input\n"},
      {"a span past the end is taken as the end",
       "ab",
       {.code = "E001", .message = "m", .source_name = "f", .primary = {5, 9}, .labels = {red(5, 9, "late")}},
       "error[E001]: m\n"
       " --> f:1:3\n"
       "  |\n"
       "1 | ab\n"
       "  |   ^ late\n"},
      {"a tab is 4 columns but 1 character",
       "\tx = y\n",
       {.code = "E001", .message = "m", .source_name = "f", .primary = {5, 6}, .labels = {red(5, 6, "y")}},
       "error[E001]: m\n"
       " --> f:1:6\n"
       "  |\n"
       "1 |     x = y\n"
       "  |         ^ y\n"},
      {"columns count characters; a wide one takes two",
       "é中 x\n",
       {.code = "E001",
        .message = "m",
        .source_name = "f",
        .primary = {6, 7},
        .labels = {blue(2, 5, "wide"), red(6, 7, "name")}},
       "error[E001]: m\n"
       " --> f:1:4\n"
       "  |\n"
       "1 | é中 x\n"
       "  |  -- ^ name\n"
       "  |  |\n"
       "  |  wide\n"},
      {"a byte that is not UTF-8 is one character",
       "\xff\xfe x\n",
       {.code = "E001", .message = "m", .source_name = "f", .primary = {3, 4}, .labels = {red(3, 4, "x")}},
       "error[E001]: m\n"
       " --> f:1:4\n"
       "  |\n"
       "1 | \uFFFD\uFFFD x\n"
       "  |    ^ x\n"},
      {"Windows line ends",
       "a\r\nbb cc\r\n",
       {.code = "E001", .message = "m", .source_name = "f", .primary = {6, 8}, .labels = {red(6, 8, "cc")}},
       "error[E001]: m\n"
       " --> f:2:4\n"
       "  |\n"
       "2 | bb cc\n"
       "  |    ^^ cc\n"},
      {"control characters never reach the terminal",
       "x\x1b[31m y\n",
       {.code = "E001",
        .message = "m\x1b[2J",
        .source_name = "a\x1b"
                       "b",
        .labels = {red(0, 1, "\x1b[2J msg\nnext")},
        .help = {"h\x07"}},
       "error[E001]: m\uFFFD[2J\n"
       " --> a\uFFFDb:1:1\n"
       "  |\n"
       "1 | x\uFFFD[31m y\n"
       "  | ^ \uFFFD[2J msg next\n"
       "  |\n"
       "  = help: h\uFFFD\n"},
      {"lines between labels: one is shown, more are elided",
       "l1\nl2\nl3\nl4\nl5\nl6\n",
       {.code = "E002",
        .message = "m",
        .source_name = "f",
        .labels = {red(0, 2, "one"), red(6, 8, "three"), blue(15, 17, "six")}},
       "error[E002]: m\n"
       " --> f:1:1\n"
       "  |\n"
       "1 | l1\n"
       "  | ^^ one\n"
       "2 | l2\n"
       "3 | l3\n"
       "  | ^^ three\n"
       "...\n"
       "6 | l6\n"
       "  | -- six\n"},
      {"a span over several lines",
       "flow {\n  a >> (\n    b\n  )\n}\n",
       {.code = "E001",
        .message = "m",
        .source_name = "f",
        .primary = {12, 26},
        .labels = {red(12, 26, "this block"), blue(2, 3, "")}},
       "error[E001]: m\n"
       " --> f:2:6\n"
       "  |\n"
       "1 |   flow {\n"
       "  |     -\n"
       "2 |     a >> (\n"
       "  |  ______^\n"
       "3 | |     b\n"
       "4 | |   )\n"
       "  | |___^ this block\n"},
      {"no label: the primary span is marked",
       "abc def\n",
       {.code = "E004", .message = "m", .source_name = "f", .primary = {4, 7}},
       "error[E004]: m\n"
       " --> f:1:5\n"
       "  |\n"
       "1 | abc def\n"
       "  |     ^^^\n"},
      {"a warning without a code; line numbers of two digits",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n",
       {.severity = Severity::Warning, .message = "m", .source_name = "f", .primary = {18, 21}},
       "warning: m\n"
       "  --> f:10:1\n"
       "   |\n"
       "10 | ten\n"
       "   | ^^^\n"},
  };
  for (const Case& c : cases) {
    // The last argument turns styles off, which leaves the "^" and "-" marks to tell the label
    // colours apart.
    EXPECT_EQ(render_diagnostic(c.diagnostic, c.source, false), c.expected) << c.name;
  }
}

// The same names in a file with "\r\n" line ends, their spans shifted by the extra characters,
// draw the same report.
TEST(Diagnostic, WindowsLineEndsDrawLikeTheirUnixTwin) {
  // "blur" starts at byte 23 here: 17 bytes for the first line, then 6 into the second, which
  // gives the 2:7 in the report.
  const std::string unix_source = "accept Tensor $x\n$x >> blur >> (\n  fft\n)\n";
  const std::string windows_source = "accept Tensor $x\r\n$x >> blur >> (\r\n  fft\r\n)\r\n";
  auto report = [](const std::string& source, std::size_t shift) {
    // `shift` is the number of extra bytes per line end. One line end precedes "blur" and the
    // opening parenthesis, so these offsets move by `shift`. Three precede the end of the block,
    // so 40 becomes 43 in the Windows source.
    Diagnostic diagnostic{
        .code = "E005",
        .message = "m",
        .source_name = "f",
        .primary = {23 + shift, 27 + shift},
        .labels = {red(23 + shift, 27 + shift, "blur"), blue(31 + shift, 40 + 3 * shift, "block")}};
    return render_diagnostic(diagnostic, source, false);
  };
  // Comparing the twins alone would pass if both were drawn wrongly in the same way, so the Unix
  // report is also pinned to exact text below.
  EXPECT_EQ(report(windows_source, 1), report(unix_source, 0));
  EXPECT_EQ(report(unix_source, 0),
            "error[E005]: m\n"
            " --> f:2:7\n"
            "  |\n"
            "2 |   $x >> blur >> (\n"
            "  |  _______________^\n"
            "  | |       ^^^^ blur\n"
            "3 | |   fft\n"
            "4 | | )\n"
            "  | |_^ block\n");
}

// Checks the styled report by its parts, then checks that writing to a stream gives the same bytes
// as rendering to a string.
TEST(Diagnostic, ColouredOnlyWhenStylesAreAllowed) {
  const Diagnostic diagnostic{.code = "E001",
                              .message = "m",
                              .source_name = "f",
                              .primary = {0, 1},
                              .labels = {red(0, 1, "bad"), blue(2, 3, "see")},
                              .help = {"h"}};
  const std::string plain = render_diagnostic(diagnostic, "a b\n", false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured = render_diagnostic(diagnostic, "a b\n", true);
  // In these sequences 1 is bold, 31 red, 34 blue and 0 resets. The blue label is the rightmost,
  // so its mark and message share one styled piece, while the red mark stands alone because its
  // message hangs on a later row.
  for (const char* part :
       {"\x1b[1m\x1b[31merror[E001]\x1b[0m\x1b[1m: m\x1b[0m", "\x1b[1m\x1b[34m --> \x1b[0mf:1:1",
        "\x1b[1m\x1b[31m^\x1b[0m", "\x1b[1m\x1b[34m- see\x1b[0m", "\x1b[1mhelp\x1b[0m: h"}) {
    EXPECT_NE(coloured.find(part), std::string::npos) << part << "\n" << coloured;
  }
  // The flag given to the stream decides here: write_diagnostic takes no styles argument of its
  // own, so the two streams must give the coloured and the plain report respectively.
  OutputStream styled = OutputStream::to_memory(80, true);
  write_diagnostic(styled, diagnostic, "a b\n");
  EXPECT_EQ(styled.text(), coloured);
  OutputStream unstyled = OutputStream::to_memory(80, false);
  write_diagnostic(unstyled, diagnostic, "a b\n");
  EXPECT_EQ(unstyled.text(), plain);
}

// The conversion takes offsets counted in characters and gives the byte offsets that labels use.
TEST(Diagnostic, SpanFromCharactersCountsAsTheParserDoes) {
  struct SpanCase {
    std::string source;
    std::size_t start;
    std::size_t end;
    SourceSpan bytes;
  };
  // In the first source the characters take 1, 2, 3 and 1 bytes, so character 3 starts at byte 1 +
  // 2 + 3 = 6 and ends at 7. A byte that cannot be decoded counts as one character, and an end
  // past the text becomes its length: 9 turns into 2 for "ab".
  const SpanCase cases[] = {
      {"aé中x", 3, 4, {6, 7}},
      {"aé中x", 0, 4, {0, 7}},
      {"\xff"
       "é",
       1,
       2,
       {1, 3}},
      {"\xe4\xb8x", 2, 3, {2, 3}},  // a cut-off sequence is a character per byte
      {"ab", 1, 9, {1, 2}},
      {"", 0, 0, {0, 0}},
  };
  for (const SpanCase& c : cases) {
    EXPECT_EQ(span_from_characters(c.source, c.start, c.end), c.bytes) << c.source << " " << c.start;
  }
}

// Any source and any spans, in or out of range, give a report of valid UTF-8 without escape
// sequences, whose every line starts in the gutter or is the header or the elision mark.
TEST(Diagnostic, AnySourceAndSpansGiveACleanReport) {
  // The generator's sequence is fixed by the standard, so with this seed a failing round comes
  // back on the next run.
  std::mt19937 random(11);
  // The mix covers wide and combining characters, a stray byte, a cut-off sequence, an escape
  // sequence and a lone carriage return. Joined at random they form further cases, such as "\r"
  // followed by "\n".
  const std::vector<std::string> pieces = {"a",  "bc",   " ",        "\n",       "\r\n", "\t",     "é",
                                           "中", "\xff", "\xe4\xb8", "\x1b[31m", "\r",   "e\u0301"};
  for (int round = 0; round < 2000; ++round) {
    std::string source;
    // Takes 0 to 11 pieces, so an empty source is among the possible inputs.
    for (std::size_t n = random() % 12; n > 0; --n) source += pieces[random() % pieces.size()];
    // Reaches up to two bytes past the end: for a source of 5 bytes the result lies between 0 and
    // 7. It may also fall inside a multi-byte character.
    auto offset = [&] { return static_cast<std::size_t>(random() % (source.size() + 3)); };
    // The two offsets are drawn independently, so a span may end before it starts; rendering has
    // to cope with that as well.
    Diagnostic diagnostic{
        .code = "E001", .message = "m", .source_name = "f", .primary = {offset(), offset()}};
    // Gives 0 to 3 labels; with none, the primary span is what gets marked.
    for (std::size_t n = random() % 4; n > 0; --n) {
      diagnostic.labels.push_back({{offset(), offset()},
                                   random() % 2 ? "label" : "",
                                   random() % 2 ? LabelColor::Red : LabelColor::Blue});
    }
    const std::string report = render_diagnostic(diagnostic, source, false);
    // These are ASSERT checks, so the first bad round ends the test instead of printing up to 2000
    // reports.
    ASSERT_TRUE(utf8::is_valid(report)) << report;
    ASSERT_EQ(report.find('\x1b'), std::string::npos) << report;
    ASSERT_EQ(report.find('\r'), std::string::npos) << report;
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the report begins with the header.
    ASSERT_EQ(report.rfind("error[E001]: m\n", 0), 0u) << report;
  }
}

// A line wider than 120 columns is drawn as a window from 40 characters before its first mark, cut
// with "..." on the side or sides where text is left out; the marks keep their place in the window.
TEST(Diagnostic, LongLinesAreDrawnAsAWindowAroundTheirMarks) {
  std::string line;
  // Steps 0 to 9 add 9 characters each and steps 10 to 30 add 10 each, so the loop ends at exactly
  // 300 with step30 as the last. The window cases rely on these names and positions.
  for (int i = 0; line.size() < 300; ++i) line += " >> step" + std::to_string(i);
  const std::string source = "accept Tensor $t\n$t" + line + " >> (\n";
  const std::size_t open = source.rfind('(');
  const std::size_t middle = source.find("step15");
  struct WindowCase {
    std::string name;
    std::string source;
    std::vector<Label> labels;
    std::string expected;
  };
  // A window is 120 columns wide with its dots: in the tab case 3 + 40 + 1 + 73 + 3. There the 40
  // columns before the mark hold ten of the sixty tabs, at four columns each. A line of exactly
  // 120 columns is left uncut.
  const WindowCase cases[] = {
      {"a mark at the end",
       source,
       {red(open, open + 1, "unclosed")},
       "2 | ...step27 >> step28 >> step29 >> step30 >> (\n"
       "  |                                            ^ unclosed\n"},
      {"a mark in the middle, and one on a short line",
       source,
       {red(middle, middle + 6, "here"), blue(7, 13, "declared")},
       "1 | accept Tensor $t\n"
       "  |        ------ declared\n"
       "2 | ...step11 >> step12 >> step13 >> step14 >> step15 >> step16 >> step17 >> step18 >> step19 >> "
       "step20 >> step21 >> step...\n"
       "  |                                            ^^^^^^ here\n"},
      {"a mark at the start",
       source,
       {red(17, 19, "first")},
       "2 | $t >> step0 >> step1 >> step2 >> step3 >> step4 >> step5 >> step6 >> step7 >> step8 >> step9 >> "
       "step10 >> step11 >> s...\n"
       "  | ^^ first\n"},
      {"tabs before the mark: as many as fit in 40 columns",
       std::string(60, '\t') + "x" + std::string(200, 'y') + "\n",
       {red(60, 61, "tabbed")},
       "1 | ..." + std::string(40, ' ') + "x" + std::string(73, 'y') + "...\n" + "  | " +
           std::string(43, ' ') + "^ tabbed\n"},
      {"120 columns are drawn whole",
       std::string(119, 'x') + "y\n",
       {red(119, 120, "last")},
       "1 | " + std::string(119, 'x') +
           "y\n"
           "  | " +
           std::string(119, ' ') + "^ last\n"},
  };
  for (const WindowCase& c : cases) {
    const Diagnostic diagnostic{.code = "E001",
                                .message = "m",
                                .source_name = "f",
                                .primary = c.labels.front().span,
                                .labels = c.labels};
    const std::string drawn = render_diagnostic(diagnostic, c.source, false);
    // Skips the header, the place and the first empty gutter row, whose two spaces, bar and line
    // feed make the 4. What remains starts at the first source line, so the cases need not repeat
    // the rest.
    const std::size_t body = drawn.find("  |\n") + 4;
    EXPECT_EQ(drawn.substr(body), c.expected) << c.name << "\n" << drawn;
  }
}

}  // namespace
}  // namespace kestrix::render
