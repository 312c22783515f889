/*
 * Pins the exact text that the debug printers give for syntax values, floats, variable references
 * and slice specs. The trees are built by hand rather than parsed, so a failure here points at the
 * printers or the syntax types and not at the grammar. The parser tests compare their results
 * through this same text, so a change of format shows up there as well.
 */
#include "syntax_debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrix {
namespace {

SyntaxValue int_value(std::int64_t v) {
  return {SyntaxValue::Int{v}};
}
SyntaxValue float_value(double v) {
  return {SyntaxValue::Float{v}};
}
SyntaxValue string_value(std::string v) {
  return {SyntaxValue::String{std::move(v)}};
}

TEST(SyntaxDebug, Scalars) {
  EXPECT_EQ(syntax_value_debug(int_value(300)), "Int(300)");
  EXPECT_EQ(syntax_value_debug(int_value(-2)), "Int(-2)");
  EXPECT_EQ(syntax_value_debug(int_value(std::numeric_limits<std::int64_t>::min())),
            "Int(-9223372036854775808)");
  EXPECT_EQ(syntax_value_debug({SyntaxValue::Bool{true}}), "Bool(true)");
  EXPECT_EQ(syntax_value_debug({SyntaxValue::Bool{false}}), "Bool(false)");
  EXPECT_EQ(optional_value_debug(int_value(3)), "Some(Int(3))");
  EXPECT_EQ(optional_value_debug(SyntaxValue{SyntaxValue::Bool{true}}), "Some(Bool(true))");
  EXPECT_EQ(optional_value_debug(std::nullopt), "None");
}

TEST(SyntaxDebug, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  // Comparing text rather than doubles lets NaN sit in the table, since NaN never equals itself,
  // and tells -0.0 from 0.0. The pairs around the switch of notation matter most: 1e15 and 0.0001
  // are written out, while 1e16 and 1e-5 take an exponent. A whole number written out keeps its
  // ".0", so it can't be mistaken for an Int.
  for (const Case& c : {Case{2.0, "2.0"},
                        Case{0.25, "0.25"},
                        Case{100.0, "100.0"},
                        Case{0.1, "0.1"},
                        Case{1e16, "1e16"},
                        Case{1e-5, "1e-5"},
                        Case{1.5e-5, "1.5e-5"},
                        Case{-2.5e20, "-2.5e20"},
                        Case{1e15, "1000000000000000.0"},
                        Case{0.0001, "0.0001"},
                        Case{9999999999999998.0, "9999999999999998.0"},
                        Case{123.456, "123.456"},
                        Case{-0.0, "-0.0"},
                        Case{0.0, "0.0"},
                        Case{1e300, "1e300"},
                        Case{5e-324, "5e-324"},
                        Case{std::numeric_limits<double>::infinity(), "inf"},
                        Case{-std::numeric_limits<double>::infinity(), "-inf"},
                        Case{std::nan(""), "NaN"},
                        Case{1.7976931348623157e308, "1.7976931348623157e308"}}) {
    EXPECT_EQ(float_debug(c.value), c.text);
  }
  EXPECT_EQ(syntax_value_debug(float_value(2.0)), "Float(2.0)");
}

TEST(SyntaxDebug, QuotedTexts) {
  EXPECT_EQ(syntax_value_debug(string_value("say \"hi\"\\\n")), R"(String("say \"hi\"\\\n"))");
}

TEST(SyntaxDebug, References) {
  VarRef plain{"frames", std::nullopt, {}};
  EXPECT_EQ(var_ref_debug(plain), R"(VarRef { name: "frames", field: None, slices: [] })");

  VarRef full{"frames",
              "mean",
              {{SliceSpec{SliceSpec::Index{0}}, SliceSpec{SliceSpec::Range{1, std::nullopt, std::nullopt}},
                SliceSpec{SliceSpec::NamedDim{"axis", 1}}}}};
  EXPECT_EQ(
      optional_value_debug(SyntaxValue{SyntaxValue::Var{full}}),
      R"(Some(Var(VarRef { name: "frames", field: Some("mean"), slices: [[Index(0), Range { start: Some(1), end: None, step: None }, NamedDim { dim_name: "axis", index: 1 }]] })))");

  // Two groups of one spec each, as `$x[0][1]` gives, against the single group of three above; the
  // nesting of the brackets must survive printing.
  VarRef groups{"x", std::nullopt, {{SliceSpec{SliceSpec::Index{0}}}, {SliceSpec{SliceSpec::Index{1}}}}};
  EXPECT_EQ(var_ref_debug(groups), R"(VarRef { name: "x", field: None, slices: [[Index(0)], [Index(1)]] })");

  EXPECT_EQ(slice_spec_debug({SliceSpec::Range{}}), "Range { start: None, end: None, step: None }");
  EXPECT_EQ(slice_spec_debug({SliceSpec::Range{1, std::nullopt, 2}}),
            "Range { start: Some(1), end: None, step: Some(2) }");
  // Full is an alternative of its own, distinct from a Range whose three parts are all absent.
  EXPECT_EQ(slice_spec_debug({SliceSpec::Full{}}), "Full");
  EXPECT_EQ(slice_spec_debug({SliceSpec::Index{-7}}), "Index(-7)");
}

TEST(SyntaxDebug, CopiesAreDeep) {
  SyntaxValue original{SyntaxValue::Var{VarRef{"x", "f", {{SliceSpec{SliceSpec::Index{1}}}}}}};
  SyntaxValue copy = original;
  // Changes the original after the copy was made. If the two shared their VarRef, the copy would
  // now print [[Full]] instead of [[Index(1)]].
  std::get<SyntaxValue::Var>(original.data).ref.slices[0][0] = SliceSpec{SliceSpec::Full{}};
  EXPECT_EQ(syntax_value_debug(copy), R"(Var(VarRef { name: "x", field: Some("f"), slices: [[Index(1)]] }))");
}

}  // namespace
}  // namespace kestrix
