#include "kestrix/core_types/coercion.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kestrix/core_types/action_call.hpp"
#include "utf8_text.hpp"

namespace kestrix {
namespace {

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    std::size_t length = 0;
    if (utf8::decode(bytes, length) == utf8::kInvalid) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> read_integer(std::string_view text) noexcept {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a leading '-' but not a '+', so the sign is applied by hand through the
  // unsigned magnitude (which also covers the most negative value).
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The decimal form that FloatArg accepts, including "inf", "infinity" and "nan".
std::optional<double> read_float(std::string_view text) {
  if (!check_arg_value(ArgKind::FloatArg, text)) return std::nullopt;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range decimals come back as result_out_of_range with no value: they are infinities
  // or zeros by their exponent, as a correctly rounded reading gives.
  if (error == std::errc::result_out_of_range) {
    const auto exponent_at = text.find_first_of("eE");
    const bool tiny = exponent_at != std::string_view::npos && text.substr(exponent_at + 1).starts_with('-');
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

Tensor scalar_tensor(double x, DType dtype) {
  if (dtype == DType::I32) {
    std::int32_t element = 0;
    if (!std::isnan(x)) {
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
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view text = utf8::trim_white_space(bytes);
  if (const auto integer = read_integer(text)) {
    return scalar_tensor(static_cast<double>(*integer), DType::I32);
  }
  if (const auto real = read_float(text)) return scalar_tensor(*real, DType::F32);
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
      if (payload.tag() == PayloadTag::Tensor && raw.u.tensor.shape.length == 0) {
        ffi::Payload moved = std::move(payload).release();
        return Payload::scalar(Tensor::adopt(moved.u.tensor));
      }
      return payload;
    default:
      return payload;
  }
}

}  // namespace kestrix
