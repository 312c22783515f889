#pragma once

// The debug texts of the parts of a syntax value (the value's own text is declared in syntax.hpp).

#include <string>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

std::string var_ref_debug(const VarRef& ref);
std::string slice_spec_debug(const SliceSpec& spec);

// The number piece, exposed for its own tests; texts are quoted by text::quote.
std::string float_debug(double value);  // shortest round-trip form: 2.0, 0.25, 1e16, 1.5e-5

}  // namespace kestrix
