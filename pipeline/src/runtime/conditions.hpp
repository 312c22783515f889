#pragma once

// Conditions of 'if' and 'route': operands read as numbers (literals or payload properties) and
// compared.

#include <optional>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/parser/syntax.hpp"
#include "scopes.hpp"

namespace kestrix {

// The operand as a number, or nothing when it cannot be evaluated. `stream` is the active stream
// payload, which `$payload` names.
std::optional<double> payload_property(const SyntaxValue& operand, Scope scope, const Payload* stream);

// A named property of a payload (WithArgs read through), or its own number without a known field.
std::optional<double> property_of(const ffi::Payload& payload, const std::optional<std::string>& field);

// The comparison rule: an operand that gives nothing makes the condition true.
bool compare_operands(std::optional<double> left, CompareOp op, std::optional<double> right);

bool condition_holds(const Condition& condition, Scope scope, const Payload* stream);

}  // namespace kestrix
