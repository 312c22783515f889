/*
 * Renders parsed values, variable references and slices as debug text, such as Some(Int(3)) or
 * Index(0). Each function builds its string from the strings of the parts: syntax_value_debug
 * calls var_ref_debug for a variable, which lists its slice groups through slice_spec_debug.
 * Strings pass through text::quote and floating-point numbers through float_debug.
 */
#include "syntax_debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kestrix/support/quoted_text.hpp"

namespace kestrix {
namespace {

template <class T, class Show>
std::string optional_debug(const std::optional<T>& value, Show&& show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

std::string int_debug(std::int64_t value) {
  return std::to_string(value);
}

template <class T, class Show>
std::string list_debug(const std::vector<T>& items, Show&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign comes from the sign bit and not from a comparison, so negative zero gives "-0.0".
  std::string sign = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return sign + "0.0";

  // Shortest round-trip digits in scientific form, "d.ddde-xx", split into digits and exponent.
  char buffer[64];
  // The shortest scientific form of a non-negative double takes at most 23 characters, so the
  // buffer cannot run out and the error code can be dropped.
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  (void)error;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent text carries a sign, as in "+03", which atoi accepts; the copy supplies the
  // terminating null that the view lacks.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  // Very large and very small values keep the exponent: 0.000015 gives "1.5e-5", and 1e16 has a
  // single digit and gives "1e16" without a point.
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    return out + "e" + std::to_string(exponent);
  }
  // For 0.0015 the digits are "15" and the exponent is -3, so two zeros go in between: "0.0015".
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integer_length = static_cast<std::size_t>(exponent) + 1;
  // 1500 has digits "15" and exponent 3, hence an integer length of 4: two zeros fill it and ".0"
  // is appended.
  if (digits.size() <= integer_length)
    return sign + digits + std::string(integer_length - digits.size(), '0') + ".0";
  // 12.5 has digits "125" and exponent 1, so the point falls after two digits.
  return sign + digits.substr(0, integer_length) + "." + digits.substr(integer_length);
}

std::string slice_spec_debug(const SliceSpec& spec) {
  if (const auto* index = std::get_if<SliceSpec::Index>(&spec.data))
    return "Index(" + int_debug(index->value) + ")";
  if (const auto* range = std::get_if<SliceSpec::Range>(&spec.data)) {
    return "Range { start: " + optional_debug(range->start, int_debug) +
           ", end: " + optional_debug(range->end, int_debug) +
           ", step: " + optional_debug(range->step, int_debug) + " }";
  }
  if (std::holds_alternative<SliceSpec::Full>(spec.data)) return "Full";
  const auto& named = std::get<SliceSpec::NamedDim>(spec.data);
  return "NamedDim { dim_name: " + text::quote(named.dim_name) + ", index: " + int_debug(named.index) + " }";
}

std::string var_ref_debug(const VarRef& ref) {
  // Slices are a list of groups, so the output nests, as in [[Index(0)], [Full]].
  auto group = [](const std::vector<SliceSpec>& items) { return list_debug(items, slice_spec_debug); };
  return "VarRef { name: " + text::quote(ref.name) + ", field: " + optional_debug(ref.field, text::quote) +
         ", slices: " + list_debug(ref.slices, group) + " }";
}

std::string syntax_value_debug(const SyntaxValue& value) {
  struct Show {
    std::string operator()(const SyntaxValue::Int& v) const { return "Int(" + int_debug(v.value) + ")"; }
    std::string operator()(const SyntaxValue::Float& v) const {
      return "Float(" + float_debug(v.value) + ")";
    }
    std::string operator()(const SyntaxValue::String& v) const {
      return "String(" + text::quote(v.value) + ")";
    }
    std::string operator()(const SyntaxValue::Bool& v) const {
      return v.value ? "Bool(true)" : "Bool(false)";
    }
    std::string operator()(const SyntaxValue::Var& v) const { return "Var(" + var_ref_debug(v.ref) + ")"; }
  };
  // Show has no catch-all, so a new alternative of the variant needs an overload there before this
  // compiles.
  return std::visit(Show{}, value.data);
}

std::string optional_value_debug(const std::optional<SyntaxValue>& value) {
  return optional_debug(value, syntax_value_debug);
}

}  // namespace kestrix
