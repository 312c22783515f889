/*
 * Adapts a payload to a wanted argument or scalar type once peel_args_layer has run on it. For a
 * scalar, coerce_input passes Data bytes to read_number, which picks the dtype and has
 * scalar_tensor build the tensor. A payload that cannot be converted comes back with its tag
 * unchanged, not as an error.
 */
#include "kestrix/core_types/coercion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kestrix/support/number_text.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {

Tensor scalar_tensor(double x, DType dtype) {
  if (dtype == DType::I32) {
    std::int32_t element = 0;
    // NaN skips the cast, which has no defined result for it, and stays 0.
    if (!std::isnan(x)) {
      // Clamping comes before the cast because an out-of-range conversion is undefined: 3e9
      // becomes 2147483647, while -2.7 truncates to -2.
      const double clamped = std::clamp(x, -2147483648.0, 2147483647.0);
      element = static_cast<std::int32_t>(std::trunc(clamped));
    }
    Vec<std::int32_t> values;
    values.push_back(element);
    return *tensor_from_vec(std::move(values), Vec<std::uint64_t>());
  }
  const float element = static_cast<float>(x);
  return *tensor_from_slice(std::span<const float>(&element, 1), Vec<std::uint64_t>());
}

std::optional<Tensor> read_number(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  const std::string_view number = text::trim_white_space(bytes);
  // Integers are tried first, so text that reads as both becomes I32, not F32.
  if (const auto integer = text::read_integer(number)) {
    return scalar_tensor(static_cast<double>(*integer), DType::I32);
  }
  if (const auto real = text::read_float(number)) return scalar_tensor(*real, DType::F32);
  return std::nullopt;
}

Payload coerce_input(const PayloadType& type, Payload input) {
  Payload payload = peel_args_layer(std::move(input));
  const ffi::Payload& raw = payload.raw();
  switch (type.variant) {
    case PayloadType::Variant::Arg:
      if (payload.tag() == PayloadTag::Data || payload.tag() == PayloadTag::Arg) {
        const ffi::FfiVec& bytes = payload.tag() == PayloadTag::Data ? raw.u.data : raw.u.arg;
        return Payload::arg(std::string_view(static_cast<const char*>(bytes.data), bytes.length));
      }
      return payload;
    case PayloadType::Variant::Scalar:
      if (payload.tag() == PayloadTag::Data) {
        auto number =
            read_number(std::string_view(static_cast<const char*>(raw.u.data.data), raw.u.data.length));
        if (number) return Payload::scalar(std::move(*number));
        return payload;
      }
      // Only rank zero counts: a tensor of shape [1] stays a Tensor.
      if (payload.tag() == PayloadTag::Tensor && raw.u.tensor.shape.length == 0) {
        // Releasing first leaves the adopted tensor a single owner.
        ffi::Payload moved = std::move(payload).release();
        return Payload::scalar(Tensor::adopt(moved.u.tensor));
      }
      return payload;
    default:
      return payload;
  }
}

}  // namespace kestrix
