/*
 * Builds expected syntax trees in short form and runs whole texts through parse_pipeline for
 * comparison. The builders nest: values go into steps and conditions, steps into flows, and flows
 * into the bodies of blocks and route arms. The parsing helpers report an unexpected outcome as a
 * non-fatal test failure and return an empty value, so the calling test goes on. Error tests
 * usually go through error_view, which reduces a single error to its text and span.
 */
#pragma once

// Builders for expected syntax trees and helpers that parse a whole pipeline.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/parser/syntax.hpp"
#include "test_support.hpp"

namespace kestrix::parser::testing {

inline SyntaxValue int_value(std::int64_t v) {
  return SyntaxValue{SyntaxValue::Int{v}};
}
inline SyntaxValue str_value(std::string v) {
  return SyntaxValue{SyntaxValue::String{std::move(v)}};
}
inline SyntaxValue bool_value(bool v) {
  return SyntaxValue{SyntaxValue::Bool{v}};
}
inline SyntaxValue var_value(std::string name, std::optional<std::string> field = std::nullopt) {
  return SyntaxValue{SyntaxValue::Var{VarRef{std::move(name), std::move(field), {}}}};
}

// Named arguments are a list of pairs, so their order is kept and a name can be given twice.
inline Step call(std::string name, std::vector<SyntaxValue> positional = {},
                 std::vector<std::pair<std::string, SyntaxValue>> named = {}) {
  return Step{Step::Call{std::move(name), std::move(positional), std::move(named)}};
}
inline Step tap(std::string name) {
  return Step{Step::Tap{std::move(name)}};
}
inline Step source(VarRef ref) {
  return Step{Step::VarSource{std::move(ref)}};
}
// Shorthand for a plain variable; a reference with a field or slices goes through the VarRef
// overload.
inline Step source(std::string name) {
  return source(VarRef{std::move(name), std::nullopt, {}});
}
inline Flow flow(std::vector<Step> steps) {
  return Flow(std::move(steps));
}
inline Step each(std::string variable, std::vector<Flow> body) {
  return Step{Step::Each{std::move(variable), std::move(body)}};
}
inline Condition cond(SyntaxValue left, CompareOp op, SyntaxValue right) {
  return Condition{std::move(left), op, std::move(right)};
}
// No else_branch and an empty one are different values, so a missing else and an else with an
// empty body can be told apart.
inline Step if_step(Condition c, std::vector<Flow> then_branch,
                    std::optional<std::vector<Flow>> else_branch = std::nullopt) {
  return Step{Step::If{std::move(c), std::move(then_branch), std::move(else_branch)}};
}
inline Step route(std::vector<RouteArm> arms, std::optional<std::vector<Flow>> else_arm = std::nullopt) {
  return Step{Step::Route{std::move(arms), std::move(else_arm)}};
}
inline RouteArm arm(Condition c, std::vector<Flow> body) {
  return RouteArm{std::move(c), std::move(body)};
}

// The program of a text that must parse.
inline Program parsed(std::string_view text) {
  auto result = parse_pipeline(text);
  if (!result) {
    std::string errors;
    for (const ParseError& e : result.error()) errors += format_parse_error(e) + "; ";
    ADD_FAILURE() << "parse failed for <<" << text << ">>: " << errors;
    // The failure is already recorded, so a test that compares with an empty Program still fails.
    return {};
  }
  return std::move(*result);
}

// The flows of a text that must parse.
inline std::vector<Flow> flows_of(std::string_view text) {
  // After a failed parse the list is empty, so check its size before indexing.
  return parsed(text).flows;
}

// The one error of a text that must fail with exactly one error.
inline ParseError only_error(std::string_view text) {
  auto result = parse_pipeline(text);
  if (result) {
    ADD_FAILURE() << "parse succeeded for <<" << text << ">>";
    return {};
  }
  // A wrong count is recorded but does not stop the helper, which then returns the last error.
  // back() needs a failed parse to carry at least one.
  EXPECT_EQ(result.error().size(), 1u) << "for <<" << text << ">>";
  return result.error().back();
}

// Error text (expected tokens sorted) and span, for compact comparisons.
struct ErrorView {
  std::string text;
  // Character offsets with an exclusive end: the word "from" in "a >> from(1)" is 5 to 9.
  std::size_t start;
  std::size_t end;
  friend bool operator==(const ErrorView&, const ErrorView&) = default;
  // Lets a failed comparison print both views readably.
  friend std::ostream& operator<<(std::ostream& os, const ErrorView& v) {
    return os << "{\"" << v.text << "\", " << v.start << ", " << v.end << "}";
  }
};
inline ErrorView view(const ParseError& e) {
  // Sorting the expected tokens makes the comparison independent of the order in which the rules
  // were tried.
  return {normalized_error_text(format_parse_error(e)), e.span.start, e.span.end};
}
inline ErrorView error_view(std::string_view text) {
  return view(only_error(text));
}

}  // namespace kestrix::parser::testing
