/*
 * Turns a call's argument values into the texts that check_call passes to an action's shapecheck,
 * positional and named ones through the same conversion.
 */
#include "kestrix/pipeline/verifier/argument_texts.hpp"

#include <type_traits>
#include <variant>

#include "kestrix/support/number_text.hpp"

namespace kestrix {

std::string arg_value_text(const SyntaxValue& value) {
  // Each alternative of the variant needs its own branch, or the lambda would end without
  // returning a string.
  return std::visit(
      [](const auto& literal) -> std::string {
        using T = std::decay_t<decltype(literal)>;
        if constexpr (std::is_same_v<T, SyntaxValue::Int>) return std::to_string(literal.value);
        if constexpr (std::is_same_v<T, SyntaxValue::Float>) return text::float_text_fixed(literal.value);
        if constexpr (std::is_same_v<T, SyntaxValue::String>) return literal.value;
        if constexpr (std::is_same_v<T, SyntaxValue::Bool>) return literal.value ? "true" : "false";
        // The reference's bracket groups are left out: only the name is written, as no run-time
        // value exists yet.
        if constexpr (std::is_same_v<T, SyntaxValue::Var>) return "$" + literal.ref.name;
      },
      value.data);
}

// When check_call takes a leading variable as the stream, it has already cut it from positional.
ArgumentTexts shapecheck_args(std::span<const SyntaxValue> positional,
                              std::span<const std::pair<std::string, SyntaxValue>> named) {
  ArgumentTexts args{Vec<ffi::FfiString>::with_capacity(positional.size()),
                     Vec<ffi::FfiStringPair>::with_capacity(named.size())};
  for (const SyntaxValue& value : positional) args.add_positional(arg_value_text(value));
  for (const auto& [name, value] : named) args.add_named(name, arg_value_text(value));
  return args;
}

}  // namespace kestrix
