/*
 * Runs pipeline texts through the parser and then through the semantic check, and compares the
 * message of the first violation, or an empty text for a pass. The table covers three groups of
 * rules: who may write a variable, which names a loop variable may take, and where and how emit
 * may be called. Expected messages are compared whole, so a change of wording or of the order in
 * which rules are tested shows up here. A last test confirms that checking leaves the program as
 * it was.
 */
#include "kestrix/pipeline/verifier/validate.hpp"

#include <gtest/gtest.h>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix {
namespace {

// The program of a text that must parse.
Program parsed(std::string_view text) {
  auto result = parse_pipeline(text);
  // ADD_FAILURE records the failure without leaving the function, because the fatal assertions
  // cannot be used where a value is returned. The caller then goes on with an empty Program, so
  // its own comparison may say little; the parse error is the one to read.
  if (!result) {
    ADD_FAILURE() << "parse failed for <<" << text << ">>: " << format_parse_error(result.error().front());
    return {};
  }
  return std::move(*result);
}

const std::string kNestedEmit =
    "'emit' cannot be called inside a nested sub-flow (loops or branches); emit the result from the "
    "top-level flow "
    "instead.";
// Expected for an argument given by position that is not a string literal, such as 1 or $x. When a
// valid positional name is present, it is enough: emit("a", name=5) passes.
const std::string kPositional = "emit name argument must be a string (e.g. emit(\"name\")).";
// Differs from the positional message only in its example, so the check must remember which form
// the argument came in.
const std::string kNamed = "emit name argument must be a string (e.g. emit(name=\"name\")).";
// Applies once more than one flow emits; a lone unnamed emit passes, and an empty name counts as
// unnamed. Flows are taken in order: emit, "a", "a" gives this message, whereas "a", "a", emit
// reports the duplicate, which is met first.
const std::string kUnnamed =
    "Multiple flows emit outputs, but one or more emit calls are unnamed. When multiple flows emit, each "
    "must specify "
    "a distinct name (e.g. emit(\"name\")).";

// The validation message of a pipeline that parses, or "" when it passes.
std::string violation(std::string_view text) {
  auto result = validate_semantics(parsed(text));
  return result ? std::string() : result.error();
}

struct ValidationCase {
  const char* text;
  std::string message;
  // GoogleTest finds this by argument lookup and prints the pipeline's text for a failing case
  // instead of the raw bytes of the struct.
  friend void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.text; }
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, FirstViolationOrSuccess) {
  EXPECT_EQ(violation(GetParam().text), GetParam().message);
}

// A writer is named by the text of its flow without the variables, so "a >> $y >> b >> $y" lists
// "a >> b" twice; a flow with variables alone falls back to its number or its bare branch label.
// Repeated parameters pass by themselves, but both are listed once a flow writes the name too. A
// loop body that writes its own loop variable is refused with that single writer listed. Loop
// names clash with names already in scope, so nested loops over $i fail while successive ones
// pass.
INSTANTIATE_TEST_SUITE_P(
    SemanticRules, Validation,
    ::testing::Values(
        ValidationCase{"", ""}, ValidationCase{"a >> b\n$x >> c >> emit", ""},
        // Writers.
        ValidationCase{"accept Bytes $x\na >> $x", "$x is written to by multiple flows: parameter '$x', a."},
        ValidationCase{"accept Bytes $x\naccept Bytes $x", ""},
        ValidationCase{"accept Bytes $x\naccept Bytes $x\na >> $x",
                       "$x is written to by multiple flows: parameter '$x', parameter '$x', a."},
        ValidationCase{"a >> $y >> b >> $y", "$y is written to by multiple flows: a >> b, a >> b."},
        ValidationCase{"$a >> $b\n$c >> $b", "$b is written to by multiple flows: flow 1, flow 2."},
        ValidationCase{
            "if (1 == 1) { a >> $v } else { b >> c >> $v }",
            "$v is written to by multiple flows: if branch sub-flow (a), else branch sub-flow (b >> c)."},
        ValidationCase{"if (1 == 1) { $q >> $v } else { $q >> $v }",
                       "$v is written to by multiple flows: if branch sub-flow, else branch sub-flow."},
        ValidationCase{
            "route { 1 == 1 => a >> $v 2 == 2 => { $v >> b } else => c >> $v }",
            "$v is written to by multiple flows: route arm sub-flow (a), route else arm sub-flow (c)."},
        ValidationCase{"each($i) { a >> $t }\nb >> $t",
                       "$t is written to by multiple flows: each ($i) sub-flow (a), b."},
        ValidationCase{"each($i) { a >> $i }", "$i is written to by multiple flows: each ($i) sub-flow (a)."},
        ValidationCase{"each($i) { if (1 == 1) { x >> $i } }",
                       "$i is written to by multiple flows: if branch sub-flow (x)."},
        // Loop variables.
        ValidationCase{"accept Bytes $i\neach($i) { a }",
                       "Loop variable '$i' conflicts with an existing variable name."},
        ValidationCase{"a >> $i\neach($i) { b }",
                       "Loop variable '$i' conflicts with an existing variable name."},
        ValidationCase{"each($i) { each($i) { a } }",
                       "Loop variable '$i' conflicts with an existing variable name."},
        ValidationCase{"each($i) { a >> $t each($t) { b } }",
                       "Loop variable '$t' conflicts with an existing variable name."},
        ValidationCase{"each($i) { a }\neach($i) { b }", ""}, ValidationCase{"each($i) { a }\nb >> $i", ""},
        ValidationCase{"each($i) { a } >> each($i) { b }", ""},
        // A name tapped in a branch is gone after it; the else branch starts from before the if.
        ValidationCase{"if (1 == 1) { a >> $t } else { each($t) { b } }", ""},
        ValidationCase{"route { 1 == 1 => a >> $t else => each($t) { b } }", ""},
        // Emits.
        ValidationCase{"each($i) { emit(\"x\") }", kNestedEmit},
        ValidationCase{"route { 1 == 1 => emit }", kNestedEmit},
        ValidationCase{"if (1 == 1) {} else { a >> emit(\"b\") }", kNestedEmit},
        ValidationCase{"emit(1)", kPositional}, ValidationCase{"emit($x)", kPositional},
        ValidationCase{"emit(name=true)", kNamed}, ValidationCase{"emit(name=$x)", kNamed},
        ValidationCase{"emit(\"a\", name=5)", ""}, ValidationCase{"emit(other=5)", ""},
        ValidationCase{"emit(\"\")", ""}, ValidationCase{"emit", ""},
        ValidationCase{"emit(\"a\")\nemit(\"a\")",
                       "Duplicate emit name 'a': multiple flows emit with the same name."},
        ValidationCase{"emit(\"a\")\nemit", kUnnamed}, ValidationCase{"emit(\"a\")\nemit(\"\")", kUnnamed},
        ValidationCase{"emit(\"a\")\nemit(\"a\")\nemit",
                       "Duplicate emit name 'a': multiple flows emit with the same name."},
        ValidationCase{"emit\nemit(\"a\")\nemit(\"a\")", kUnnamed},
        ValidationCase{"emit(\"a\") >> emit(name=\"b\")", ""},
        // Only a call named exactly "emit" is an emission.
        ValidationCase{"each($i) { x/emit >> Emit }", ""}));

TEST(Validation, ProgramIsLeftUnchanged) {
  // $t is written both in the loop and by the last flow, so the check is exercised on a program it
  // refuses.
  Program program = parsed("accept Bytes $x\neach($i) { a >> $t }\nb >> $t");
  // The copy is taken before the call, so that the comparison below is with the state the check
  // was given.
  const Program before = program;
  EXPECT_FALSE(validate_semantics(program));
  EXPECT_EQ(program, before);
}

}  // namespace
}  // namespace kestrix
