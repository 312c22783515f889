#pragma once

// The value grammar: numbers, strings, variable references with slices, values, conditions and action
// calls. Rules read no padding before or after themselves unless their name says so.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combinator.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix::parser {

// Numbers.

// An optional "+" or "-" directly followed by "0" alone or a non-zero digit and further digits. A
// magnitude above the largest signed 64-bit value fails with a custom error over the literal.
Result<std::int64_t> integer_literal(Input& in, std::size_t pos);
// A float (digits "." digits, with optional sign), else an integer.
Result<SyntaxValue> number_literal(Input& in, std::size_t pos);

// Strings: double-quoted, else single-quoted, with the escapes \\ \/ \" \' \b \f \n \r \t.
Result<SyntaxValue> string_literal(Input& in, std::size_t pos);

// Variable references.

// The prefix character directly followed by an identifier; yields the identifier.
Result<std::string> prefixed_name(Input& in, std::size_t pos, char32_t prefix);
// One item of a bracket group: dim/axis "=" integer, else a range, else an index.
Result<SliceSpec> slice_item(Input& in, std::size_t pos);
// $name, an optional .field, then bracket groups written directly after it.
Result<VarRef> var_ref_parser(Input& in, std::size_t pos);

// Values and conditions.

Result<SyntaxValue> bool_literal(Input& in, std::size_t pos);
// A number, a string, true or false, or a variable reference.
Result<SyntaxValue> value_parser(Input& in, std::size_t pos);
// spacing, value, spacing.
Result<SyntaxValue> padded_value(Input& in, std::size_t pos);
Result<CompareOp> compare_operator(Input& in, std::size_t pos);
Result<Condition> condition_parser(Input& in, std::size_t pos);

// Action calls.

// One segment character of a qualified name or a version: alphanumeric in any script, or + - . _
Result<char32_t> version_chars(Input& in, std::size_t pos);
// "/", else ".".
Result<char32_t> path_separator(Input& in, std::size_t pos);
Result<CallArg> call_argument(Input& in, std::size_t pos);

// The parts of one call, in the order a Call step holds them.
struct ActionCallParts {
  std::string name;
  std::vector<SyntaxValue> positional;
  std::vector<std::pair<std::string, SyntaxValue>> named;
  friend bool operator==(const ActionCallParts&, const ActionCallParts&) = default;
};

// A qualified name, spacing, an optional argument list, spacing.
Result<ActionCallParts> action_call(Input& in, std::size_t pos);
std::string join_call_path(std::string identifier, const std::vector<std::string>& segments);
std::pair<std::vector<SyntaxValue>, std::vector<std::pair<std::string, SyntaxValue>>> split_call_arguments(
    std::optional<std::vector<CallArg>> arguments);

// Entry points for testing one rule on a whole text: the rule from the start, then the end of the input.
std::expected<SyntaxValue, ParseError> parse_value_text(std::string_view text);
std::expected<Condition, ParseError> parse_condition_text(std::string_view text);
std::expected<VarRef, ParseError> parse_var_ref_text(std::string_view text);
std::expected<ActionCallParts, ParseError> parse_action_call_text(std::string_view text);

}  // namespace kestrix::parser
