/*
 * Runs the parser's entry points for values, variable references, conditions and action calls over
 * tables of source texts. Accepted texts are compared through their debug form, refused ones
 * through the formatted error and its span. The entry points that take a text must use up all of
 * it, whereas number_literal is called directly to see where it stops. Many cases come in near
 * pairs that differ by one space, sign or comma, and together they mark the edges of the grammar.
 */
#include "values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "syntax_debug.hpp"
#include "test_support.hpp"

namespace kestrix::parser {
namespace {

using testing::normalized_error_text;

struct FailureCase {
  std::string text;
  std::string message;  // format_parse_error; expected tokens compared as a set
  // Start and end of the reported text, end excluded. A character that takes two bytes in UTF-8
  // still gets a span of one, as 'ö' in "größe" does with {2, 3}. Input that breaks off gives an
  // empty span at its end, such as {1, 1} for "-".
  Span span;
};

template <class T>
void expect_failure(const std::expected<T, ParseError>& result, const FailureCase& c) {
  // Reading error() from a result that holds a value is undefined, so this has to stop the helper.
  // It leaves only this function, and the caller's loop goes on to the next case.
  ASSERT_FALSE(result) << c.text;
  // Both sides are normalized, so a table may list the expected tokens in whatever order reads
  // best. The rest of the message must match exactly.
  EXPECT_EQ(normalized_error_text(format_parse_error(result.error())), normalized_error_text(c.message))
      << c.text;
  EXPECT_EQ(result.error().span, c.span) << c.text;
}

struct ValueCase {
  std::string text;
  std::string debug;
};

TEST(Values, ParseToTheirSyntaxValues) {
  // With 400 nines the number lies far above the largest double, about 1.8e308, so the float cases
  // built from it become infinite instead of failing. An integer literal that is too large is an
  // error instead, as FailuresOfValues shows.
  const std::string many_digits(400, '9');
  const ValueCase cases[] = {
      {"0", "Int(0)"},
      {"-0", "Int(0)"},
      {"+7", "Int(7)"},
      {"-7", "Int(-7)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"-9223372036854775807", "Int(-9223372036854775807)"},
      {"1.5", "Float(1.5)"},
      {"-1.5", "Float(-1.5)"},
      {"+0.25", "Float(0.25)"},
      {"007.50", "Float(7.5)"},
      {"-0.0", "Float(-0.0)"},
      {"0.1", "Float(0.1)"},
      {many_digits + ".5", "Float(inf)"},
      {"-" + many_digits + ".5", "Float(-inf)"},
      {"0." + std::string(400, '0') + "1", "Float(0.0)"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"\"\"", "String(\"\")"},
      {"''", "String(\"\")"},
      {"\"it's\"", "String(\"it's\")"},
      {"'say \"hi\"'", R"(String("say \"hi\""))"},
      {R"("\\ \/ \" \' \b \f \n \r \t")", R"(String("\\ / \" ' \u{8} \u{c} \n \r \t"))"},
      {R"('\'\"')", R"(String("'\""))"},
      {"\"a\n\tb\"", R"(String("a\n\tb"))"},
      {"\"# not // a comment\"", R"(String("# not // a comment"))"},
      {"\"中😀é\"", "String(\"中😀é\")"},
      {"$if", R"(Var(VarRef { name: "if", field: None, slices: [] }))"},
      {"$frames.mean[0, 1:, axis=1]",
       R"(Var(VarRef { name: "frames", field: Some("mean"), slices: [[Index(0), Range { start: Some(1), end: None, step: None }, NamedDim { dim_name: "axis", index: 1 }]] }))"},
  };
  for (const ValueCase& c : cases) {
    auto result = parse_value_text(c.text);
    ASSERT_TRUE(result) << c.text << ": " << format_parse_error(result.error());
    EXPECT_EQ(syntax_value_debug(*result), c.debug) << c.text;
  }
}

TEST(Values, NumbersLeaveTheRestToTheEnclosingRule) {
  struct Case {
    const char* text;
    const char* debug;
    std::size_t end;
  };
  // `end` is the offset just past the number. A dot belongs to it only when a digit follows, so
  // "1." stops at 1, and there is no exponent form: "1.5e3" stops at 3 with the value 1.5. An
  // integer starting with 0 is that single digit, so "007" stops at 1.
  for (const Case& c : {Case{"1.", "Int(1)", 1}, Case{"1e5", "Int(1)", 1}, Case{"1.5e3", "Float(1.5)", 3},
                        Case{"1.2.3", "Float(1.2)", 3}, Case{"1_000", "Int(1)", 1}, Case{"0x1F", "Int(0)", 1},
                        Case{"007", "Int(0)", 1}}) {
    Input in(c.text);
    auto result = number_literal(in, 0);
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(syntax_value_debug(result->value), c.debug) << c.text;
    EXPECT_EQ(result->pos, c.end) << c.text;
  }
}

TEST(Values, FailuresOfValues) {
  // In the expected lists '0' stands for a digit of any value. A sign must touch its number, and
  // only one is allowed. An unknown word such as "abc" or "True" is reported with a span over the
  // whole word, while an unclosed string is reported at the end of the text and not at its opening
  // quote. In "\"\\\"" the backslash takes the second quote, so the string is still open at offset
  // 3. An integer that is too large is marked whole, sign included.
  const FailureCase cases[] = {
      {".5", "unexpected character '.', expected one of '0', '\"', ''', '$'", {0, 1}},
      {"- 5", "unexpected character ' ', expected '0'", {1, 2}},
      {"+-5", "unexpected character '-', expected '0'", {1, 2}},
      {"-", "unexpected end of input, expected '0'", {1, 1}},
      {"", "unexpected end of input, expected one of '0', '\"', ''', '$'", {0, 0}},
      {"-$x", "unexpected character '$', expected '0'", {1, 2}},
      {"٣", "unexpected character '٣', expected one of '0', '\"', ''', '$'", {0, 1}},
      {"9223372036854775808",
       "integer literal 9223372036854775808 does not fit in a signed 64-bit integer",
       {0, 19}},
      {"-9223372036854775808",
       "integer literal -9223372036854775808 does not fit in a signed 64-bit integer",
       {0, 20}},
      {"007", "unexpected character '0', expected end of input", {1, 2}},
      {"abc", "unexpected end of input", {0, 3}},
      {"True", "unexpected end of input", {0, 4}},
      {"\"abc", "unexpected end of input, expected one of '\"', '\\'", {4, 4}},
      {"'abc\n", "unexpected end of input, expected one of ''', '\\'", {5, 5}},
      {"\"a\\qb\"",
       "unexpected character 'q', expected one of '\\', '/', '\"', ''', 'b', 'f', 'n', 'r', 't'",
       {3, 4}},
      {"\"a\\\nb\"",
       "unexpected character '\\n', expected one of '\\', '/', '\"', ''', 'b', 'f', 'n', 'r', 't'",
       {3, 4}},
      {"\"a\\",
       "unexpected end of input, expected one of '\\', '/', '\"', ''', 'b', 'f', 'n', 'r', 't'",
       {3, 3}},
      {"\"\\\"", "unexpected end of input, expected one of '\"', '\\'", {3, 3}},
      {"\"a\"\"", "unexpected character '\"', expected end of input", {3, 4}},
      {"$", "unexpected end of input", {1, 1}},
  };
  for (const FailureCase& c : cases) expect_failure(parse_value_text(c.text), c);
}

TEST(VarRefs, Forms) {
  // Commas put specs into one group, and each further pair of brackets starts a new group: `$x[0,
  // 1:3]` has one group of two, `$x[0][1]` two groups of one. A range leaves the parts that aren't
  // written as None, so `$x[1::3]` has a start and a step but no end. Spaces and comments may
  // surround the "=" of a named dimension.
  const ValueCase cases[] = {
      {"$x", R"(VarRef { name: "x", field: None, slices: [] })"},
      {"$x.mean", R"(VarRef { name: "x", field: Some("mean"), slices: [] })"},
      {"$x.mean[0]", R"(VarRef { name: "x", field: Some("mean"), slices: [[Index(0)]] })"},
      {"$x[-1]", R"(VarRef { name: "x", field: None, slices: [[Index(-1)]] })"},
      {"$x[+3]", R"(VarRef { name: "x", field: None, slices: [[Index(3)]] })"},
      {"$x[1:]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: Some(1), end: None, step: None }]] })"},
      {"$x[:]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: None, end: None, step: None }]] })"},
      {"$x[::2]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: None, end: None, step: Some(2) }]] })"},
      {"$x[1:5:2]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: Some(1), end: Some(5), step: Some(2) }]] })"},
      {"$x[:-1]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: None, end: Some(-1), step: None }]] })"},
      {"$x[1::3]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: Some(1), end: None, step: Some(3) }]] })"},
      {"$x[dim=2]",
       R"(VarRef { name: "x", field: None, slices: [[NamedDim { dim_name: "dim", index: 2 }]] })"},
      {"$x[axis = -1]",
       R"(VarRef { name: "x", field: None, slices: [[NamedDim { dim_name: "axis", index: -1 }]] })"},
      {"$x[dim # c\n= 2]",
       R"(VarRef { name: "x", field: None, slices: [[NamedDim { dim_name: "dim", index: 2 }]] })"},
      {"$x[0, 1:3]",
       R"(VarRef { name: "x", field: None, slices: [[Index(0), Range { start: Some(1), end: Some(3), step: None }]] })"},
      {"$x[0 ,1:3]",
       R"(VarRef { name: "x", field: None, slices: [[Index(0), Range { start: Some(1), end: Some(3), step: None }]] })"},
      {"$x[0][1]", R"(VarRef { name: "x", field: None, slices: [[Index(0)], [Index(1)]] })"},
      {"$x[1:2, dim=0, :]",
       R"(VarRef { name: "x", field: None, slices: [[Range { start: Some(1), end: Some(2), step: None }, NamedDim { dim_name: "dim", index: 0 }, Range { start: None, end: None, step: None }]] })"},
      {"$x.mean[0][1:2]",
       R"(VarRef { name: "x", field: Some("mean"), slices: [[Index(0)], [Range { start: Some(1), end: Some(2), step: None }]] })"},
      {"$dim", R"(VarRef { name: "dim", field: None, slices: [] })"},
      {"$true", R"(VarRef { name: "true", field: None, slices: [] })"},
  };
  for (const ValueCase& c : cases) {
    auto result = parse_var_ref_text(c.text);
    ASSERT_TRUE(result) << c.text << ": " << format_parse_error(result.error());
    EXPECT_EQ(var_ref_debug(*result), c.debug) << c.text;
  }
}

TEST(VarRefs, Failures) {
  // Spaces are refused right after "[", around the colon of a range, and before "]". After "1 "
  // only a comma or a comment can follow, which is why the expected set for "$x[1 ]" lacks ']'. A
  // trailing comma is an error here, unlike in the arguments of a call. A second colon demands a
  // step, so "$x[::]" fails although "$x[:]" is fine. A field can't follow a slice or another
  // field, and "dimension" and "Dim" don't pass for "dim".
  const FailureCase cases[] = {
      {"x", "unexpected character 'x', expected '$'", {0, 1}},
      {"$1", "unexpected character '1'", {1, 2}},
      {"$x[]", "unexpected character ']', expected one of ':', '0'", {3, 4}},
      {"$x[ 1]", "unexpected character ' ', expected one of ':', '0'", {3, 4}},
      {"$x[1 ]", "unexpected character ']', expected one of ',', '#', '/'", {5, 6}},
      {"$x[1,]", "unexpected character ']', expected one of ':', '0', '#', '/'", {5, 6}},
      {"$x[,1]", "unexpected character ',', expected one of ':', '0'", {3, 4}},
      {"$x[1 : 2]", "unexpected character ':', expected one of ',', '#', '/'", {5, 6}},
      {"$x[1;]", "unexpected character ';', expected one of ',', ']', '#', '/'", {4, 5}},
      {"$x[1:;]", "unexpected character ';', expected one of ',', ']', '#', '/', ':', '0'", {5, 6}},
      {"$x[1:2;]", "unexpected character ';', expected one of ',', ']', '#', '/', ':'", {6, 7}},
      {"$x[dim]", "unexpected character ']', expected one of '=', '#', '/'", {6, 7}},
      {"$x[dim=]", "unexpected character ']', expected one of '0', '#', '/'", {7, 8}},
      {"$x[dimension=2]", "unexpected end of input", {3, 12}},
      {"$x[Dim=2]", "unexpected end of input", {3, 6}},
      {"$x[dim=2:3]", "unexpected character ':', expected one of ',', ']', '#', '/'", {8, 9}},
      {"$x[01]", "unexpected character '1', expected one of ',', ']', '#', '/'", {4, 5}},
      {"$x[1.5]", "unexpected character '.', expected one of ',', ']', '#', '/'", {4, 5}},
      {"$x[::]", "unexpected character ']', expected '0'", {5, 6}},
      {"$x[1:2:]", "unexpected character ']', expected '0'", {7, 8}},
      {"$x[99999999999999999999]",
       "integer literal 99999999999999999999 does not fit in a signed 64-bit integer",
       {3, 23}},
      {"$x.", "unexpected end of input", {3, 3}},
      {"$x.5", "unexpected character '5'", {3, 4}},
      {"$x[0].mean", "unexpected character '.', expected one of '[', end of input", {5, 6}},
      {"$x.a.b", "unexpected character '.', expected one of '[', end of input", {4, 5}},
      {"$x [1]", "unexpected character ' ', expected one of '.', '[', end of input", {2, 3}},
  };
  for (const FailureCase& c : cases) expect_failure(parse_var_ref_text(c.text), c);
}

TEST(Conditions, Forms) {
  struct Case {
    const char* text;
    const char* left;
    CompareOp op;
    const char* right;
  };
  // The two-character operators must win over their first character: "$x<=1" is Le with 1, not Lt
  // followed by a stray "=". A minus after the operator belongs to the number, so "$x<-1" compares
  // with -1. Line breaks and both comment styles may stand before, between and after the parts.
  const Case cases[] = {
      {"$x.rms >= 0.5", R"(Var(VarRef { name: "x", field: Some("rms"), slices: [] }))", CompareOp::Ge,
       "Float(0.5)"},
      {"$x<=1", R"(Var(VarRef { name: "x", field: None, slices: [] }))", CompareOp::Le, "Int(1)"},
      {"$x<-1", R"(Var(VarRef { name: "x", field: None, slices: [] }))", CompareOp::Lt, "Int(-1)"},
      {"$x==-1", R"(Var(VarRef { name: "x", field: None, slices: [] }))", CompareOp::Eq, "Int(-1)"},
      {"\"a\" != 'b'", R"(String("a"))", CompareOp::Ne, R"(String("b"))"},
      {"true == false", "Bool(true)", CompareOp::Eq, "Bool(false)"},
      {"1 < 2", "Int(1)", CompareOp::Lt, "Int(2)"},
      {"1 > 2", "Int(1)", CompareOp::Gt, "Int(2)"},
      {"1 != $y[0]", "Int(1)", CompareOp::Ne,
       R"(Var(VarRef { name: "y", field: None, slices: [[Index(0)]] }))"},
      {"\n# c\n $a // c\n == # c\n 'x' # c\n", R"(Var(VarRef { name: "a", field: None, slices: [] }))",
       CompareOp::Eq, R"(String("x"))"},
  };
  for (const Case& c : cases) {
    auto result = parse_condition_text(c.text);
    ASSERT_TRUE(result) << c.text << ": " << format_parse_error(result.error());
    EXPECT_EQ(syntax_value_debug(result->left), c.left) << c.text;
    EXPECT_EQ(result->op, c.op) << c.text;
    EXPECT_EQ(syntax_value_debug(result->right), c.right) << c.text;
  }
  // Pins the number behind the enumerator. The cases above compare by name and would still pass if
  // the numbering changed.
  EXPECT_EQ(static_cast<int>(CompareOp::Ge), 5);
}

TEST(Conditions, Failures) {
  // The expected set shows how far the parser got. Directly after "$x" the reference could still
  // go on, so '.' and '[' are listed; after "$x " they are gone. In "$x < = 1" the "<" already
  // counts as a whole operator, so a value is wanted where "=" stands.
  const FailureCase cases[] = {
      {"$x < = 1", "unexpected character '=', expected one of '0', '\"', ''', '$', '#', '/'", {5, 6}},
      {"$x = 1", "unexpected character ' ', expected '='", {4, 5}},
      {"$x => 1", "unexpected character '>', expected '='", {4, 5}},
      {"$x ! 1", "unexpected character ' ', expected '='", {4, 5}},
      {"$x <> 1", "unexpected character '>', expected one of '0', '\"', ''', '$', '#', '/'", {4, 5}},
      {"$x", "unexpected end of input, expected one of '=', '!', '<', '>', '#', '/', '.', '['", {2, 2}},
      {"$x )", "unexpected character ')', expected one of '=', '!', '<', '>', '#', '/'", {3, 4}},
      {"x == 1", "unexpected end of input", {0, 1}},
      {"1 == True", "unexpected end of input", {5, 9}},
      {"1 == 2 3", "unexpected character '3', expected one of '#', '/', end of input", {7, 8}},
  };
  for (const FailureCase& c : cases) expect_failure(parse_condition_text(c.text), c);
}

// Writes a call as `name [positional] {named}`. The parts are held in two lists, so the order
// within each list shows but the way they were mixed in the source doesn't: `f(1, k=2, 3)` gives
// `f [Int(1), Int(3)] {k=Int(2)}`.
std::string call_debug(const ActionCallParts& call) {
  std::string out = call.name + " [";
  for (std::size_t i = 0; i < call.positional.size(); ++i) {
    out += (i ? ", " : "") + syntax_value_debug(call.positional[i]);
  }
  out += "] {";
  for (std::size_t i = 0; i < call.named.size(); ++i) {
    out += (i ? ", " : "") + call.named[i].first + "=" + syntax_value_debug(call.named[i].second);
  }
  return out + "}";
}

TEST(ActionCalls, Forms) {
  // A dot right after the first segment of a name is turned into a slash, and later dots stay:
  // "a.b.c" becomes "a/b.c". Later segments are freer than the first and may start with a digit or
  // hold letters such as "ö". Repeated named arguments are both kept, in order. The word "true" is
  // a value in `f(true)` but a key in `f(true=1)`. In "a//b" the two slashes open a comment, so
  // the name is just "a".
  const ValueCase cases[] = {
      {"denoise", "denoise [] {}"},
      {"denoise()", "denoise [] {}"},
      {"denoise (0.5)", "denoise [Float(0.5)] {}"},
      {"denoise\n(0.5)", "denoise [Float(0.5)] {}"},
      {"denoise # c\n(0.5)\n", "denoise [Float(0.5)] {}"},
      {"f(1, 2.5, \"a\", true, $x.rms)",
       R"(f [Int(1), Float(2.5), String("a"), Bool(true), Var(VarRef { name: "x", field: Some("rms"), slices: [] })] {})"},
      {"f($x[0, 1])", R"(f [Var(VarRef { name: "x", field: None, slices: [[Index(0), Index(1)]] })] {})"},
      {"f(w=1, h = 2)", "f [] {w=Int(1), h=Int(2)}"},
      {"f(1, k=2, 3)", "f [Int(1), Int(3)] {k=Int(2)}"},
      {"f(k=1, k=2)", "f [] {k=Int(1), k=Int(2)}"},
      {"f(1,)", "f [Int(1)] {}"},
      {"f(1, )", "f [Int(1)] {}"},
      {"f(1 ,2)", "f [Int(1), Int(2)] {}"},
      {"f(1,\n2)", "f [Int(1), Int(2)] {}"},
      {"f(1,\n2,\n)", "f [Int(1), Int(2)] {}"},
      {"f(1, # c\n2)", "f [Int(1), Int(2)] {}"},
      {"f(true)", "f [Bool(true)] {}"},
      {"f(true=1)", "f [] {true=Int(1)}"},
      {"pack/0.1.0/denoise", "pack/0.1.0/denoise [] {}"},
      {"pack/1.0.0-rc.1+b7/act", "pack/1.0.0-rc.1+b7/act [] {}"},
      {"pack/größe", "pack/größe [] {}"},
      {"_x/9", "_x/9 [] {}"},
      {"alias.denoise", "alias/denoise [] {}"},
      {"a.b/c", "a/b/c [] {}"},
      {"pack.0.1.0.denoise", "pack/0.1.0.denoise [] {}"},
      {"a.b.c", "a/b.c [] {}"},
      {"pack/true.x", "pack/true.x [] {}"},
      {"pack/If", "pack/If [] {}"},
      {"iffy", "iffy [] {}"},
      {"pipelines", "pipelines [] {}"},
      {"a//b\n", "a [] {}"},
      {"emit", "emit [] {}"},
      {"emit(\"out\")", R"(emit [String("out")] {})"},
      {"emit(name=\"out\")", R"(emit [] {name=String("out")})"},
  };
  for (const ValueCase& c : cases) {
    auto result = parse_action_call_text(c.text);
    ASSERT_TRUE(result) << c.text << ": " << format_parse_error(result.error());
    EXPECT_EQ(call_debug(*result), c.debug) << c.text;
  }
}

TEST(ActionCalls, Failures) {
  // A reserved word is refused as the whole name or as its last segment, and the span covers that
  // segment alone: {5, 7} in "pack/if". A slash with a space beside it doesn't join segments; it
  // can only begin a comment, so a second '/' is expected. Spaces right after "(" and before ")"
  // are refused, although `f(1, )` passes because its space follows a comma. A bare word as an
  // argument can only start a named one, hence the '=' expected in "f(x)".
  const FailureCase cases[] = {
      {"f( 1)", "unexpected character ' ', expected one of '0', '\"', ''', '$', ')'", {2, 3}},
      {"f(1 )", "unexpected character ')', expected one of ',', '#', '/'", {4, 5}},
      {"f( )", "unexpected character ' ', expected one of '0', '\"', ''', '$', ')'", {2, 3}},
      {"f(,1)", "unexpected character ',', expected one of '0', '\"', ''', '$', ')'", {2, 3}},
      {"f(1,,2)", "unexpected character ',', expected one of '0', '\"', ''', '$', ')', '#', '/'", {4, 5}},
      {"f(1 2)", "unexpected character '2', expected one of ',', '#', '/'", {4, 5}},
      {"f(x)", "unexpected end of input, expected one of '=', '#', '/'", {2, 3}},
      {"f(1", "unexpected end of input, expected one of ',', ')', '#', '/'", {3, 3}},
      {"f(\n1)", "unexpected character '\\n', expected one of '0', '\"', ''', '$', ')'", {2, 3}},
      {"f(1\n)", "unexpected character ')', expected one of ',', '#', '/'", {4, 5}},
      {"f(k=)", "unexpected character ')', expected one of '0', '\"', ''', '$', '#', '/'", {4, 5}},
      {"pack/if", "'if' is a reserved keyword", {5, 7}},
      {"pack/1.0/each", "'each' is a reserved keyword", {9, 13}},
      {"if", "'if' is a reserved keyword", {0, 2}},
      {"true(1)", "'true' is a reserved keyword", {0, 4}},
      {"pack /act", "unexpected character 'a', expected '/'", {6, 7}},
      {"pack/ act", "unexpected character ' ', expected '/'", {5, 6}},
      {"1x", "unexpected character '1'", {0, 1}},
      {"größe", "unexpected character 'ö', expected one of '.', '/', '(', '#', end of input", {2, 3}},
  };
  for (const FailureCase& c : cases) expect_failure(parse_action_call_text(c.text), c);
}

}  // namespace
}  // namespace kestrix::parser
