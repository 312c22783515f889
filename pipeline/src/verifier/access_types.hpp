#pragma once

// Static types of variable accesses: what a reference with bracket groups («$frames[1:5, :]») gives,
// and what an each step produces from its input and the type its body yields for one element.

#include <expected>
#include <string>

#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// The type after every bracket group of the reference, applied in order to the variable's type (the
// field plays no part), or the message that refuses an access that can never work.
std::expected<PayloadType, std::string> infer_access_type(PayloadType type, const VarRef& ref);

// The type an each step produces: the input's kind, with the body's dimensions below one leading
// dimension when the body yields a shaped value or a Scalar.
PayloadType each_result_type(const PayloadType& input, const PayloadType& body);

}  // namespace kestrix
