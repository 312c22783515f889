/*
 * Runs complete texts through parse_pipeline and checks the resulting program or the errors.
 * Successful parses are compared with trees from the shared builders, failing ones mostly through
 * error_view, which demands exactly one error and gives its text and span. The remaining tests
 * cover the interrupt that stops long parses, several errors from one text, and a table of
 * accepted and refused separators. Expected-token lists in the messages are sorted, so new cases
 * must write them in that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "grammar_test_support.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/quoted_text.hpp"

namespace kestrix::parser::testing {
namespace {

TEST(ParsePipeline, EmptySourcesGiveAnEmptyProgram) {
  EXPECT_EQ(parsed(""), Program{});
  EXPECT_EQ(parsed("  \n\t# comment\n// another\r\n\u2028"), Program{});
}

TEST(ParsePipeline, CommentWithoutLineBreakAtTheEndIsRefused) {
  // The comment needs a line end, and the text stops after 12 characters, so the error is the
  // empty span at 12.
  EXPECT_EQ(error_view("a # trailing"),
            (ErrorView{"unexpected end of input, expected one of '\\n', '\\r'", 12, 12}));
}

TEST(ParsePipeline, ByteOrderMarkIsNoPadding) {
  // The three bytes of the mark are one character, hence the span 0 to 1. The literal is split
  // because a hex escape swallows all hex digits that follow, and the letter a is one.
  EXPECT_EQ(
      error_view("\xEF\xBB\xBF"
                 "a"),
      (ErrorView{"unexpected character '\xEF\xBB\xBF', expected one of '#', '$', '/', end of input", 0, 1}));
}

// The source's control characters (C0, DEL, C1) are quoted escaped, so a message never carries
// one to a terminal or an exception; escaping the message again changes nothing.
TEST(ParsePipeline, ControlCharactersAreQuotedEscaped) {
  const std::string rest = ", expected one of '#', '$', '/', end of input";
  // The C1 case splits its literal because the digit 2 would otherwise join the hex escape. The
  // zero byte needs the counted constructor, since a plain literal would end there and give an
  // empty text, which parses.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J", "unexpected character '\\u{1b}'" + rest},
      {"\xC2\x9B"
       "2J",
       "unexpected character '\\u{9b}'" + rest},
      {"\x7f", "unexpected character '\\u{7f}'" + rest},
      {std::string(1, '\0'), "unexpected character '\\0'" + rest},
      {"\x01", "unexpected character '\\u{1}'" + rest},
  };
  for (const auto& [source, message] : cases) {
    const ErrorView error = error_view(source);
    EXPECT_EQ(error.text, message);
    EXPECT_EQ(text::escape_controls(error.text), error.text);
  }
}

bool always_interrupted() {
  return true;
}

// A large text stops parsing within a few thousand repetitions once the running command is
// interrupted, with the interrupt as its one error; a small one never asks.
TEST(ParsePipeline, AnInterruptStopsALongParse) {
  // The three texts repeat a different part of the grammar each: flows, steps within one flow, and
  // arguments of one call. So each of these loops has to notice the interrupt.
  std::string many_flows;
  for (int i = 0; i < 20'000; ++i) many_flows += "$x >> $v" + std::to_string(i) + "\n";
  std::string long_flow = "$x";
  for (int i = 0; i < 20'000; ++i) long_flow += " >> $v" + std::to_string(i);
  long_flow += "\n";
  std::string many_arguments = "f(0";
  for (int i = 0; i < 20'000; ++i) many_arguments += ", 1";
  many_arguments += ")\n";
  for (const std::string& text : {many_flows, long_flow, many_arguments}) {
    // Parsing first without an interrupt proves the text valid, so the failure below can only come
    // from the interrupt.
    ASSERT_TRUE(parse_pipeline(text)) << text.substr(0, 40);
    // The scope ends with the loop body, which lets the next text's first parse run undisturbed.
    CommandScope interrupts(always_interrupted);
    auto stopped = parse_pipeline(text);
    ASSERT_FALSE(stopped) << text.substr(0, 40);
    ASSERT_EQ(stopped.error().size(), 1u);
    EXPECT_EQ(format_parse_error(stopped.error().front()), kInterruptedMessage);
  }
  CommandScope interrupts(always_interrupted);
  EXPECT_TRUE(parse_pipeline("$x >> $y\n"));
  // The callback would answer true, yet the scope reports no interrupt, because the short parse
  // never asked it.
  EXPECT_FALSE(interrupts.interrupted());
}

TEST(ParsePipeline, PositionsCountCharactersNotBytes) {
  // "é" is two bytes but one character.
  EXPECT_EQ(error_view("é"),
            (ErrorView{"unexpected character 'é', expected one of '#', '$', '/', end of input", 0, 1}));
  // The position is 2 after "a" and a space. A flow has begun there, so '(' and '>' join the
  // expected tokens.
  EXPECT_EQ(
      error_view("a é"),
      (ErrorView{"unexpected character 'é', expected one of '#', '$', '(', '/', '>', end of input", 2, 3}));
  // Nine characters but ten bytes: a byte count would give 10 here.
  EXPECT_EQ(error_view("f(\"é\") >>"),
            (ErrorView{"unexpected end of input, expected one of '#', '$', '/'", 9, 9}));
}

TEST(ParsePipeline, ItemsOfEveryKindInterleave) {
  // Items need no separator, as the third line shows with a plugin, an import and an accept in a
  // row. Each kind is collected in a list of its own, with the flows in source order.
  Program program = parsed(
      "accept Bytes $a\n"
      "f >> $b\n"
      "plugin p/1 import q/2 accept Scalar $c\n"
      "from r/3 import x as y\n"
      "$b >> emit(\"out\")\n");
  EXPECT_EQ(program.params.size(), 2u);
  EXPECT_EQ(program.plugins, (std::vector<PluginDecl>{PluginDecl{"p", "1"}}));
  EXPECT_EQ(program.imports.size(), 2u);
  // The same variable form becomes a tap after a step but a source at the start of a flow.
  EXPECT_EQ(program.flows, (std::vector<Flow>{flow({call("f"), tap("b")}),
                                              flow({source("b"), call("emit", {str_value("out")})})}));
}

TEST(ParsePipeline, ParsesAreIndependent) {
  const char* text = "each($x) { f(1) >> $y }";
  // Equal results from two runs show that the first leaves no state behind that changes the
  // second.
  EXPECT_EQ(parsed(text), parsed(text));
}

TEST(ParsePipeline, StrayCharacterAfterItemsExpectsTheEnd) {
  EXPECT_EQ(
      error_view("a }"),
      (ErrorView{"unexpected character '}', expected one of '#', '$', '(', '/', '>', end of input", 2, 3}));
  // Inside an open argument list the end of input is not among the expected tokens, unlike after a
  // complete flow.
  EXPECT_EQ(error_view("f(1, 2"),
            (ErrorView{"unexpected end of input, expected one of '#', ')', ',', '/'", 6, 6}));
}

TEST(ParsePipeline, ReservedWordsAsActionNames) {
  // The span covers just the reserved word, so in the third case it is 5 to 9 and leaves out the
  // arguments.
  EXPECT_EQ(error_view("pipeline"), (ErrorView{"'pipeline' is a reserved keyword", 0, 8}));
  EXPECT_EQ(error_view("import"), (ErrorView{"'import' is a reserved keyword", 0, 6}));
  EXPECT_EQ(error_view("a >> from(1)"), (ErrorView{"'from' is a reserved keyword", 5, 9}));
}

TEST(ParsePipeline, ErrorTextsJoinAsTheCallersDo) {
  // A missing version does not stop the parse: both plugin lines report their error, and the stray
  // brace adds a last one.
  auto result = parse_pipeline("plugin a\nplugin b\n}");
  ASSERT_FALSE(result);
  std::string joined;
  for (const ParseError& error : result.error())
    joined += (joined.empty() ? "" : ", ") + format_parse_error(error);
  // Only the last message has expected tokens to sort, so it is cut out first; adding 2 skips the
  // comma and space before it.
  EXPECT_EQ(normalized_error_text(joined.substr(joined.rfind(", unexpected") + 2)),
            "unexpected character '}', expected one of '#', '$', '/', end of input");
  // rfind with position 0 can match only at the start, so a result of 0 means that the joined text
  // begins with this prefix.
  EXPECT_EQ(
      joined.rfind(
          "Plugin version is required; use plugin name/version or plugin name/latest, Plugin version", 0),
      0u);
}

// Trailing and leading separators of every separated list of the grammar.
struct ListCase {
  const char* text;
  bool accepted;
  // Makes the test framework show the source text of a failing case instead of the raw bytes of
  // the struct.
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.text; }
};

class GrammarAssembly : public ::testing::TestWithParam<ListCase> {};

TEST_P(GrammarAssembly, SeparatorsAreAcceptedOrRefused) {
  // Only acceptance is compared; the trees and messages are left to other tests.
  EXPECT_EQ(parse_pipeline(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

// Whether an empty list is allowed is separate from the trailing comma: Composite[] is accepted
// although Composite[Bytes,] is not, while $x[] is refused. The last two cases are plain action
// names, since neither word is reserved.
INSTANTIATE_TEST_SUITE_P(Lists, GrammarAssembly,
                         ::testing::Values(
                             // Call arguments: trailing comma allowed after at least one argument.
                             ListCase{"f()", true}, ListCase{"f(1,)", true}, ListCase{"f(1, b=2 ,)", true},
                             ListCase{"f(,)", false}, ListCase{"f(,1)", false}, ListCase{"f(1,,2)", false},
                             // Slice items: no trailing comma; bracket groups repeat.
                             ListCase{"$x[0][1:2]", true}, ListCase{"$x[0 , 1]", true},
                             ListCase{"$x[]", false}, ListCase{"$x[0,]", false}, ListCase{"$x[,0]", false},
                             // From-import items: trailing comma allowed, empty list allowed.
                             ListCase{"from p/v import a, b,", true}, ListCase{"from p/v import", true},
                             ListCase{"from p/v import a,, b", false},
                             // Composite components: no trailing comma.
                             ListCase{"accept Composite[Bytes, Scalar] $c", true},
                             ListCase{"accept Composite[Bytes,] $c", false},
                             ListCase{"accept Composite[,Bytes] $c", false},
                             ListCase{"accept Composite[] $c", true},
                             // Shape dimensions: trailing comma allowed.
                             ListCase{"accept Tensor[2,3,] $t", true}, ListCase{"accept Tensor[] $t", true},
                             ListCase{"accept Tensor[2,,] $t", false}, ListCase{"accept Tensor[,] $t", false},
                             // Flows, steps, route arms and blocks have no separators of their own.
                             ListCase{"a>>b", true}, ListCase{"{}", false}, ListCase{"route { }", true},
                             ListCase{"each($x){}", true}, ListCase{"a >> ", false}, ListCase{"eachx", true},
                             ListCase{"Bytes", true}));

}  // namespace
}  // namespace kestrix::parser::testing
