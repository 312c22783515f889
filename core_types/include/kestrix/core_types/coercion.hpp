#pragma once

// Coercion of supplied inputs towards a declared parameter type, and the rank-0 tensors it
// builds. Coercion never refuses: what it cannot convert goes on unchanged, and the type test
// that follows reports the mismatch.

#include <optional>
#include <string_view>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/core_types/tensor.hpp"

namespace kestrix {

// A rank-0 tensor holding x: an I32 element (NaN gives 0, otherwise clamped to the 32-bit range
// and truncated toward zero) for DType::I32, an F32 element for every other dtype.
Tensor scalar_tensor(double x, DType dtype);

// Bytes read as a number: valid UTF-8, trimmed of Unicode white space, an integer within the
// signed 64-bit range (an I32 scalar) or else a decimal float (an F32 scalar).
std::optional<Tensor> read_number(std::string_view bytes);

// The input moved towards `type`: text for argument types, a Scalar for the Scalar type, and
// otherwise the input itself. One outer WithArgs layer is dropped first.
Payload coerce_input(const PayloadType& type, Payload input);

}  // namespace kestrix
