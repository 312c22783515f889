#pragma once

// The texts an action call's arguments are handed over as, and the argument lists made of them. The
// static shape evaluation hands shapecheck the texts of the call as written; a run hands process the
// same texts, with the text of a variable's value where a variable is found.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// The text a value is handed over as: an integer in decimal, a float as the shortest text that reads
// back the same (never with an exponent, 2.0 as "2"), a string without quotes, "true" or "false", and
// "$" with the bare name for a variable reference (its field and brackets left out).
std::string arg_value_text(const SyntaxValue& value);

// The lists shapecheck is handed: each value as arg_value_text gives it.
ArgumentTexts shapecheck_args(std::span<const SyntaxValue> positional,
                              std::span<const std::pair<std::string, SyntaxValue>> named);

}  // namespace kestrix
