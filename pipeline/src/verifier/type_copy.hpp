#pragma once

// Copies of checker types for the static evaluation. A Composite type may nest as deep as the parser
// allows, far deeper than a plain member-wise copy could follow on a thread's stack, so every copy the
// evaluation makes goes through here and recurses under the stack guard.

#include <optional>

#include "kestrix/core_types/payload_types.hpp"

namespace kestrix {

PayloadType copy_type(const PayloadType& type);
std::optional<PayloadType> copy_type(const std::optional<PayloadType>& type);

// True when the type is an argument type or holds one among its components.
bool holds_arg_type(const PayloadType& type);

}  // namespace kestrix
