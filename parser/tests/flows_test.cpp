/*
 * Checks the grammar of flows: steps joined by ">>", the each, if and route blocks, and the errors
 * they give. Texts that parse are compared with trees made by small builders such as `flow`,
 * `call` and `each`, or with another spelling that must give the same tree; failing texts are
 * compared by message and span. The last two sections set a shortcut beside a slower equivalent:
 * the step choices against an ordered choice, and `skip_padding` against `spacing`. Those
 * comparisons include the failures that a successful parse carries along, since these feed later
 * error messages.
 */
#include "flows.hpp"

#include <gtest/gtest.h>

#include "../src/padding.hpp"
#include "grammar_test_support.hpp"
#include "values.hpp"

namespace kestrix::parser::testing {
namespace {

using Op = CompareOp;

TEST(FlowRule, StepsJoinedBySeparatorsFormOneFlowInSourceOrder) {
  EXPECT_EQ(flows_of("a"), std::vector<Flow>{flow({call("a")})});
  EXPECT_EQ(flows_of("a >> b >> c"), std::vector<Flow>{flow({call("a"), call("b"), call("c")})});
  // Padding on either side of ">>" is optional and may hold line breaks and comments.
  EXPECT_EQ(flows_of("a>>b"), flows_of("a  # one\n  >> // two\n b\n"));
  // Two steps without ">>" start two flows.
  EXPECT_EQ(flows_of("a b"), (std::vector<Flow>{flow({call("a")}), flow({call("b")})}));
  EXPECT_EQ(flows_of("a\nb"), flows_of("a b"));
}

// The same `$name` spelling means two things by position: at the head of a flow it is the source
// of the data, after ">>" it is a tap. Here `$x` becomes a source and `$y` a tap.
TEST(FlowRule, VariableSourceOpensAFlowAndTapFollowsSeparator) {
  EXPECT_EQ(flows_of("$x >> f(1) >> $y"),
            std::vector<Flow>{flow({source("x"), call("f", {int_value(1)}), tap("y")})});
  // A source may carry a field and slices; the expected value is variable `x`, field `mean` and
  // one slice holding index 0. A tap takes neither, as the error cases show.
  VarRef sliced{"x", "mean", {{SliceSpec{SliceSpec::Index{0}}}}};
  EXPECT_EQ(flows_of("$x.mean[0] >> f"), std::vector<Flow>{flow({source(sliced), call("f")})});
  // A keyword right after "$" is a name, not a keyword.
  EXPECT_EQ(flows_of("$each >> a >> $if >> $route"),
            std::vector<Flow>{flow({source("each"), call("a"), tap("if"), tap("route")})});
}

TEST(FlowRule, CallsKeepTheirArgumentsAndQualifiedNames) {
  EXPECT_EQ(flows_of("emit(name=\"out\")"),
            std::vector<Flow>{flow({call("emit", {}, {{"name", str_value("out")}})})});
  // A dotted action name is stored with a slash, so `pack.resize` and `pack/resize` give the same
  // call. Positional and named arguments are kept in separate lists.
  EXPECT_EQ(flows_of("pack.resize(2, mode='x')"),
            std::vector<Flow>{flow({call("pack/resize", {int_value(2)}, {{"mode", str_value("x")}})})});
  EXPECT_EQ(flows_of("pack.resize"), flows_of("pack/resize"));
  // Words that only begin with a keyword, or differ in case, are calls.
  EXPECT_EQ(flows_of("eachx >> iffy(1) >> route_2 >> IF >> Each"),
            std::vector<Flow>{flow(
                {call("eachx"), call("iffy", {int_value(1)}), call("route_2"), call("IF"), call("Each")})});
}

TEST(Blocks, EmptyBlocksAndFlowsInsideBlocks) {
  EXPECT_EQ(flows_of("each($x) {}"), std::vector<Flow>{flow({each("x", {})})});
  EXPECT_EQ(flows_of("each($x) { # nothing\n }"), flows_of("each($x){}"));
  // Inside a block, as at the top level, a missing ">>" starts a new flow: `a >> b c` holds one
  // flow of two steps and one of a single step.
  EXPECT_EQ(flows_of("each($x) { a >> b c }"),
            std::vector<Flow>{flow({each("x", {flow({call("a"), call("b")}), flow({call("c")})})})});
  EXPECT_EQ(flows_of("each($x) { ab }"), std::vector<Flow>{flow({each("x", {flow({call("ab")})})})});
  EXPECT_EQ(flows_of("each($x) { a\n b }"), flows_of("each($x) {a b}"));
}

// Padding may stand between `each`, the parenthesized variable and the block, and leaves no trace
// in the step. Inside the parentheses none is accepted, which the error cases cover.
TEST(Each, LoopHeadLayoutsGiveTheSameStep) {
  const std::vector<Flow> expected{flow({each("x", {flow({call("f")})})})};
  EXPECT_EQ(flows_of("each ($x) { f }"), expected);
  EXPECT_EQ(flows_of("each($x){f}"), expected);
  EXPECT_EQ(flows_of("each # c\n ($x) // d\n { f }"), expected);
  // Variable names may mix capitals, digits and underscores.
  EXPECT_EQ(flows_of("each($Mixed_9) {}"), std::vector<Flow>{flow({each("Mixed_9", {})})});
  // Directly after "$" the word `each` is an ordinary variable name, in the loop head too.
  EXPECT_EQ(flows_of("each($each) {}"), std::vector<Flow>{flow({each("each", {})})});
  EXPECT_EQ(flows_of("each($x) { each($y) { f } }"),
            std::vector<Flow>{flow({each("x", {flow({each("y", {flow({call("f")})})})})})});
  // A block is a step like the others: it may open a flow, or follow ">>", and the flow can go on
  // after its closing brace.
  EXPECT_EQ(flows_of("each($x) {} >> g"), std::vector<Flow>{flow({each("x", {}), call("g")})});
  EXPECT_EQ(flows_of("g >> each($x) {}"), std::vector<Flow>{flow({call("g"), each("x", {})})});
}

// An else part that is present but empty is a different result from no else part: the builder gets
// an empty vector for the first and no argument for the second.
TEST(If, ConditionBlocksAndOptionalElse) {
  const Condition c = cond(var_value("x", "mean"), Op::Gt, int_value(1));
  EXPECT_EQ(flows_of("if ($x.mean > 1) { a }"), std::vector<Flow>{flow({if_step(c, {flow({call("a")})})})});
  // Unlike the head of `each`, the parentheses of `if` accept padding, line breaks and comments
  // around the operands and the operator.
  EXPECT_EQ(flows_of("if($x.mean>1){a}"), flows_of("if # c\n (\n$x.mean # l\n >\n 1 ) \n{ a }"));
  EXPECT_EQ(flows_of("if ($x.mean > 1) { a } else {}"),
            std::vector<Flow>{flow({if_step(c, {flow({call("a")})}, std::vector<Flow>{})})});
  // An else part is a braced block, so a chained condition is written as an `if` inside that block
  // and shows up as a nested flow.
  EXPECT_EQ(flows_of("if (1 == 2) {} else { if (1 != 2) { a } else { b } }"),
            std::vector<Flow>{flow({if_step(
                cond(int_value(1), Op::Eq, int_value(2)), {},
                std::vector<Flow>{flow({if_step(cond(int_value(1), Op::Ne, int_value(2)), {flow({call("a")})},
                                                std::vector<Flow>{flow({call("b")})})})})})});
  // Without an else part the flow goes on after the block.
  EXPECT_EQ(flows_of("f >> if (1 <= 2) { a b } >> g"),
            std::vector<Flow>{flow(
                {call("f"),
                 if_step(cond(int_value(1), Op::Le, int_value(2)), {flow({call("a")}), flow({call("b")})}),
                 call("g")})});
  // A word that begins with "else" is the next flow.
  EXPECT_EQ(flows_of("if (1 >= 2) {} elsewhere"),
            (std::vector<Flow>{flow({if_step(cond(int_value(1), Op::Ge, int_value(2)), {})}),
                               flow({call("elsewhere")})}));
}

// An arm's body is either one flow or a braced block of flows. The builder's second argument is
// the else arm: leaving it out means there is none, while an empty vector means `else => {}`.
TEST(Route, ArmsBodiesAndElseArm) {
  const Condition c1 = cond(var_value("x"), Op::Eq, int_value(1));
  const Condition c2 = cond(var_value("x"), Op::Lt, str_value("a"));
  const Condition c3 = cond(bool_value(true), Op::Ne, bool_value(false));
  // A route with no arms and no else arm is valid.
  EXPECT_EQ(flows_of("route { }"), std::vector<Flow>{flow({route({})})});
  // The else arm may stand alone, without a condition before it.
  EXPECT_EQ(flows_of("route { else => a }"),
            std::vector<Flow>{flow({route({}, std::vector<Flow>{flow({call("a")})})})});
  // Padding around "=>" is optional: in `$x==1=>a` the comparison ends at the 1 and the arrow
  // follows at once.
  EXPECT_EQ(flows_of("route{$x==1=>a}"), flows_of("route # r\n {\n  $x == 1 // arm\n  =>\n  a\n}"));
  // A single-flow body of two steps is the same body as the same flow in braces.
  EXPECT_EQ(flows_of("route { $x == 1 => a >> b }"), flows_of("route { $x == 1 => { a >> b } }"));
  // The word `else` ends the single-flow body after `b`, where another word would not be taken as
  // the else arm.
  EXPECT_EQ(flows_of("route { $x == 1 => a >> b else => c }"),
            std::vector<Flow>{flow(
                {route({arm(c1, {flow({call("a"), call("b")})})}, std::vector<Flow>{flow({call("c")})})})});
  // Arms follow one another with no separator. Three are read here, with two flows, no flow and a
  // single unbraced flow as their bodies, then an empty else arm, and the outer flow goes on with
  // `d` after the closing brace.
  EXPECT_EQ(flows_of("route { $x == 1 => { a b } $x < \"a\" => {} true != false => c else => {} } >> d"),
            std::vector<Flow>{flow({route({arm(c1, {flow({call("a")}), flow({call("b")})}), arm(c2, {}),
                                           arm(c3, {flow({call("c")})})},
                                          std::vector<Flow>{}),
                                    call("d")})});
  // A route nested in a single-flow body.
  EXPECT_EQ(
      flows_of("route { $x == 1 => route { else => a } }"),
      std::vector<Flow>{flow({route({arm(c1, {flow({route({}, std::vector<Flow>{flow({call("a")})})})})})})});
  // The if step of a single-flow body gives "else =>" back to the route.
  EXPECT_EQ(flows_of("route { $x == 1 => if (1 == 1) { a } else => b }"),
            std::vector<Flow>{flow({route(
                {arm(c1, {flow({if_step(cond(int_value(1), Op::Eq, int_value(1)), {flow({call("a")})})})})},
                std::vector<Flow>{flow({call("b")})})})});
}

// Failures of the flow grammar: message (expected tokens sorted) and span.
struct FlowErrorCase {
  const char* text;
  ErrorView expected;
  // Lets GoogleTest print the source text of a case, found by argument lookup, in place of the
  // bytes of the struct.
  friend void PrintTo(const FlowErrorCase& c, std::ostream* os) { *os << c.text; }
};

class FlowErrors : public ::testing::TestWithParam<FlowErrorCase> {};

// The text is added to the failure message because the instantiated tests are told apart by index,
// not by what they parse.
TEST_P(FlowErrors, ReportTheFurthestFailure) {
  EXPECT_EQ(error_view(GetParam().text), GetParam().expected) << GetParam().text;
}

// Expected tokens tell how far the parse got. In `each($x) { a` the input ends right after the
// name, so "." could still extend it; after a space, as in `a ; b`, it can't. In `a > b` the first
// ">" counts as the start of a separator, so the error is at offset 3. A braced arm body closes
// its arm, so ">>" is refused after it. A second `else` is refused at 31, since the else arm comes
// last. After an inner `if`, `else` could belong to either construct, so both "=" and "{" are
// expected.
INSTANTIATE_TEST_SUITE_P(
    FlowGrammar, FlowErrors,
    ::testing::Values(
        // No step can begin with a digit, quote or bracket: only "$" (and padding, program end) expected.
        FlowErrorCase{"5", {"unexpected character '5', expected one of '#', '$', '/', end of input", 0, 1}},
        FlowErrorCase{"a >> 5", {"unexpected character '5', expected one of '#', '$', '/'", 5, 6}},
        FlowErrorCase{"a >>", {"unexpected end of input, expected one of '#', '$', '/'", 4, 4}},
        FlowErrorCase{"a > b", {"unexpected character ' ', expected '>'", 3, 4}},
        FlowErrorCase{"a > > b", {"unexpected character ' ', expected '>'", 3, 4}},
        FlowErrorCase{"a >> >> b", {"unexpected character '>', expected one of '#', '$', '/'", 5, 6}},
        FlowErrorCase{">> a",
                      {"unexpected character '>', expected one of '#', '$', '/', end of input", 0, 1}},
        // After ">>" a "$" name is a tap, which takes no field or slice.
        FlowErrorCase{"a >> $x.f",
                      {"unexpected character '.', expected one of '#', '$', '/', '>', end of input", 7, 8}},
        FlowErrorCase{"a >> $x[0]",
                      {"unexpected character '[', expected one of '#', '$', '/', '>', end of input", 7, 8}},
        FlowErrorCase{"a >> $ x", {"unexpected character ' '", 6, 7}},
        // A keyword directly followed by what its rule cannot take is the reserved-word refusal.
        FlowErrorCase{"if>>f", {"'if' is a reserved keyword", 0, 2}},
        FlowErrorCase{"if >> f", {"unexpected character '>', expected one of '#', '(', '/'", 3, 4}},
        // Blocks.
        FlowErrorCase{"each($x) { a >> }",
                      {"unexpected character '}', expected one of '#', '$', '/'", 16, 17}},
        FlowErrorCase{"each($x) { a ; b }",
                      {"unexpected character ';', expected one of '#', '$', '(', '/', '>', '}'", 13, 14}},
        FlowErrorCase{"each($x) { { a } }",
                      {"unexpected character '{', expected one of '#', '$', '/', '}'", 11, 12}},
        FlowErrorCase{"each($x) { a",
                      {"unexpected end of input, expected one of '#', '$', '(', '.', '/', '>', '}'", 12, 12}},
        // Each.
        FlowErrorCase{"each( $x) { a }", {"unexpected character ' ', expected '$'", 5, 6}},
        FlowErrorCase{"each($x ) { a }", {"unexpected character ' ', expected ')'", 7, 8}},
        FlowErrorCase{"each($ x) { a }", {"unexpected character ' '", 6, 7}},
        FlowErrorCase{"each($1) { a }", {"unexpected character '1'", 6, 7}},
        FlowErrorCase{"each(x) { a }", {"unexpected character 'x', expected '$'", 5, 6}},
        FlowErrorCase{"each $x { a }", {"unexpected character '$', expected one of '#', '(', '/'", 5, 6}},
        FlowErrorCase{"each($x)", {"unexpected end of input, expected one of '#', '/', '{'", 8, 8}},
        FlowErrorCase{"each($x) f", {"unexpected character 'f', expected one of '#', '/', '{'", 9, 10}},
        // If.
        FlowErrorCase{"if 1 == 2 { a }", {"unexpected character '1', expected one of '#', '(', '/'", 3, 4}},
        FlowErrorCase{"if ($x == 1 { a }",
                      {"unexpected character '{', expected one of '#', ')', '/'", 12, 13}},
        FlowErrorCase{
            "if ($x) { a }",
            {"unexpected character ')', expected one of '!', '#', '.', '/', '<', '=', '>', '['", 6, 7}},
        FlowErrorCase{"if (1 == 2) { a } else if (1 == 2) { b }",
                      {"unexpected character 'i', expected one of '#', '/', '{'", 23, 24}},
        FlowErrorCase{"if (1 == 2) { a } else ",
                      {"unexpected end of input, expected one of '#', '/', '{'", 23, 23}},
        FlowErrorCase{"if (1 == 2) { a } else { f( }",
                      {"unexpected character ' ', expected one of '\"', '$', ''', ')', '0'", 27, 28}},
        // Route.
        FlowErrorCase{
            "route { $x == 1 => { a } >> b }",
            {"unexpected character '>', expected one of '\"', '#', '$', ''', '/', '0', '}'", 25, 26}},
        FlowErrorCase{"route { $x == 1 => a else }",
                      {"unexpected character '}', expected one of '#', '/', '='", 26, 27}},
        FlowErrorCase{"route { $x == 1 => a else =x }", {"unexpected character 'x', expected '>'", 27, 28}},
        FlowErrorCase{"route { $x == 1 => a else => b else => c }",
                      {"unexpected character 'e', expected one of '#', '(', '/', '>', '}'", 31, 32}},
        FlowErrorCase{"route { $x == 1 => a elsee => b }", {"unexpected end of input", 21, 26}},
        FlowErrorCase{"route { $x == 1 => }",
                      {"unexpected character '}', expected one of '#', '$', '/', '{'", 19, 20}},
        FlowErrorCase{
            "route { $x == 1 => a",
            {"unexpected end of input, expected one of '\"', '#', '$', ''', '(', '.', '/', '0', '>', '}'", 20,
             20}},
        FlowErrorCase{"route { $x == 1 => if (1 == 1) { a } else c }",
                      {"unexpected character 'c', expected one of '#', '/', '=', '{'", 42, 43}}));

}  // namespace
}  // namespace kestrix::parser::testing

namespace kestrix::parser::testing {
namespace {

// The step choices take shortcuts for calls; they must give exactly what the plain ordered choice gives.
Result<Step> reference_first(Input& in, std::size_t pos) {
  // Wraps a variable reference as a source step. Just the value is moved out of `ref`; its
  // position and `alt` are still read from it afterwards, in the same statement.
  auto var_source = [](Input& i, std::size_t p) -> Result<Step> {
    Result<VarRef> ref = var_ref_parser(i, p);
    if (!ref) return failure<Step>(ref.error());
    return success(Step{Step::VarSource{std::move(ref->value)}}, ref->pos, ref->alt);
  };
  // Turns the parts of an action call into a call step and passes on the failure carried in `alt`,
  // which `outcome` compares; losing it here would make the reference differ from the real parser.
  auto call_alt = [](Input& i, std::size_t p) -> Result<Step> {
    Result<ActionCallParts> c = action_call(i, p);
    if (!c) return failure<Step>(c.error());
    return success(Step{Step::Call{c->value.name, c->value.positional, c->value.named}}, c->pos, c->alt);
  };
  // The alternatives beginning with a keyword come before the call, so a word like `if` meets its
  // own rule first. `parser::if_step` is qualified because plain `if_step` is the builder of
  // expected steps used in the tests above.
  return choice<Step>(in, pos, each_step, parser::if_step, route_step, var_source, call_alt);
}

// The choice for a step after ">>". It differs from `reference_first` in one place: `tap_step`
// replaces the variable source, so `$x.y[0]` can be taken whole as a first step, but here a tap
// ends after `$x`.
Result<Step> reference_later(Input& in, std::size_t pos) {
  auto call_alt = [](Input& i, std::size_t p) -> Result<Step> {
    Result<ActionCallParts> c = action_call(i, p);
    if (!c) return failure<Step>(c.error());
    return success(Step{Step::Call{c->value.name, c->value.positional, c->value.named}}, c->pos, c->alt);
  };
  return choice<Step>(in, pos, each_step, parser::if_step, route_step, tap_step, call_alt);
}

// Puts the result of a step parse into one string: success or failure, where it ended, and the
// message, span and raw position of the failure. A success that carries a failure shows it after
// "alt", and one without reads "alt none".
std::string outcome(Input& in, const Result<Step>& r) {
  auto text = [&in](const Failure& f) {
    const ParseError e = in.to_parse_error(f);
    return format_parse_error(e) + " @" + std::to_string(e.span.start) + "-" + std::to_string(e.span.end) +
           "/" + std::to_string(f.position);
  };
  if (!r) return "fail " + text(r.error());
  return "ok " + std::to_string(r->pos) + " alt " + (r->alt ? text(*r->alt) : std::string("none"));
}

// The texts aim at the places where a shortcut could part from the plain choice: bare keywords
// (`if`, `else`, `import`), longer words that begin with one (`iff`, `eachx`, `routex`), a keyword
// after a dot (`a.if`), unfinished calls and blocks, and texts that start no step at all.
TEST(StepChoice, ShortcutsGiveTheSameOutcomeAsThePlainChoice) {
  for (const char* text : {"f",
                           "f(1, x=2) >> g",
                           "pack.act/v1(",
                           "f(",
                           "f(1,,)",
                           "if",
                           "if>>f",
                           "iff(1)",
                           "eachx",
                           "route { else => a }",
                           "routex",
                           "$x.y[0]",
                           "$ x",
                           "5",
                           "",
                           "}",
                           "else",
                           "import",
                           "f # c\n",
                           "a.if",
                           "x/1.0/emit",
                           "each($x) {",
                           "if (1 == 1) {}",
                           "$x >> $y"}) {
    // A fresh Input goes to each of the four parses, so state left by one can't influence another.
    Input a(text);
    Input b(text);
    EXPECT_EQ(outcome(a, first_step(a, 0)), outcome(b, reference_first(b, 0))) << text;
    // The same text is tried again as a step after ">>", where a leading "$" follows a different
    // rule.
    Input c(text);
    Input d(text);
    EXPECT_EQ(outcome(c, later_step(c, 0)), outcome(d, reference_later(d, 0))) << text;
  }
}

}  // namespace
}  // namespace kestrix::parser::testing

namespace kestrix::parser::testing {
namespace {

// `skip_padding` works on the Sequence directly, while the plain way hands it the result of
// `spacing`. Both must leave the same position and the same carried failure, or error messages
// would depend on which one a rule uses.
TEST(Padding, SkippingInASequenceEqualsTakingSpacing) {
  // Covers no padding, blanks, line breaks and both comment styles, with and without a closing
  // line break. A single "/" begins no comment, and U+2028 checks a character that takes three
  // bytes in UTF-8.
  for (const char* text :
       {"", "a", " a", "  \n\t# c\na", "/a", "//x", "//x\n", "\t\n", "#", "\u2028>", "x # y"}) {
    // Starts at offsets 0 to 2, the end of the text included, so a parse can begin in the middle
    // of a comment mark: from offset 1 of "//x" a single "/" is left.
    for (std::size_t start = 0; start <= std::string_view(text).size() && start < 3; ++start) {
      Input in(text);
      // The loop bound counts bytes of the text, so the start is also checked against the Input's
      // own length before a parse begins there.
      if (start > in.size()) break;
      Sequence fast(start);
      skip_padding(in, fast);
      Sequence plain(start);
      // Takes the padding through the general route, as an ordinary part of a sequence, to give
      // the result that the shortcut is measured against.
      plain.take(spacing(in, start));
      const Result<Unit> a = fast.succeed(Unit{});
      const Result<Unit> b = plain.succeed(Unit{});
      EXPECT_EQ(a->pos, b->pos) << text;
      // ASSERT rather than EXPECT, because the lines below read both failures once the first is
      // known to exist; a mismatch must stop the test before that.
      ASSERT_EQ(a->alt.has_value(), b->alt.has_value()) << text;
      if (a->alt) {
        EXPECT_EQ(in.to_parse_error(*a->alt), in.to_parse_error(*b->alt)) << text;
        // The raw position is compared on its own, as `outcome` does above by writing it next to
        // the span.
        EXPECT_EQ(a->alt->position, b->alt->position) << text;
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::parser::testing
