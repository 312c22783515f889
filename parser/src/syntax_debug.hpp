#pragma once

// One-line debug texts of syntax values, as diagnostics show a parameter default: Int(3), Float(2.0),
// String("a\n"), Bool(true), Var(VarRef { name: "x", field: None, slices: [] }), Some(...) and None.

#include <optional>
#include <string>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

std::string syntax_value_debug(const SyntaxValue& value);
std::string var_ref_debug(const VarRef& ref);
std::string slice_spec_debug(const SliceSpec& spec);
std::string optional_value_debug(const std::optional<SyntaxValue>& value);

// The number piece, exposed for its own tests; texts are quoted by text::quote.
std::string float_debug(double value);  // shortest round-trip form: 2.0, 0.25, 1e16, 1.5e-5

}  // namespace kestrix
