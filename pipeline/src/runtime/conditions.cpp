/*
 * Evaluates a condition by turning both operands into optional doubles and comparing them.
 * Literals convert directly, while a variable is found in the scope or, for `payload`, in the
 * active stream, and then read by property_of. An operand without a number is carried as an empty
 * optional up to compare_operands, which alone decides what that means for the condition.
 */
#include "conditions.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "kestrix/core_types/payload_geometry.hpp"
#include "kestrix/core_types/tensor_stats.hpp"
#include "kestrix/support/number_text.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix {

namespace {

// An absolute bound, not scaled to the operands. 0.1 + 0.2 and 0.3 differ by about 5.6e-17 and
// count as equal, but two doubles of 1 or more count as equal only when identical, since
// neighbours there are at least this far apart.
constexpr double kEqualTolerance = 2.220446049250313e-16;

// Text with the white space at both ends removed, read as a decimal float; nothing when it is not
// valid UTF-8 or not such a number.
std::optional<double> parse_number(std::string_view operand) {
  if (!utf8::is_valid(operand)) return std::nullopt;
  return text::read_float(text::trim_white_space(operand));
}

// Text comes first: bytes that are valid UTF-8 are only ever parsed as a decimal number. Other
// bytes are taken as a float when there are 4 and as a double when there are 8, in the host's byte
// order.
std::optional<double> data_number(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return parse_number(bytes);
  if (bytes.size() == 4) {
    float value = 0;
    // Copied rather than cast, because the bytes need not be aligned for a float.
    std::memcpy(&value, bytes.data(), 4);
    return static_cast<double>(value);
  }
  if (bytes.size() == 8) {
    double value = 0;
    std::memcpy(&value, bytes.data(), 8);
    return value;
  }
  return std::nullopt;
}

std::uint64_t dim(std::span<const std::uint64_t> shape, std::size_t i) {
  return i < shape.size() ? shape[i] : 0;
}

enum class Field { Rms, Mean, Peak, Len, Width, Height, Channels, Rate, Samples, Duration, Other };

// Names match exactly, case included: "RMS" gives Other, and property_of then uses the payload's
// own number.
Field field_of(std::string_view name) {
  if (name == "rms") return Field::Rms;
  if (name == "mean") return Field::Mean;
  if (name == "peak" || name == "peak_abs") return Field::Peak;
  if (name == "len" || name == "length") return Field::Len;
  if (name == "width") return Field::Width;
  if (name == "height") return Field::Height;
  if (name == "channels") return Field::Channels;
  if (name == "rate" || name == "sample_rate") return Field::Rate;
  if (name == "samples" || name == "num_samples") return Field::Samples;
  if (name == "duration" || name == "duration_seconds") return Field::Duration;
  return Field::Other;
}

// The payload's own number, used without a field or with an unknown one.
std::optional<double> own_number(const ffi::Payload& value) {
  switch (value.tag) {
    case ffi::FFI_PAYLOAD_SCALAR:
      return tensor_first_f64(value.u.scalar);
    case ffi::FFI_PAYLOAD_ARG:
      return parse_number(text_view(value.u.arg));
    case ffi::FFI_PAYLOAD_DATA:
      return data_number(text_view(value.u.data));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<double> property_of(const ffi::Payload& payload, const std::optional<std::string>& field_name) {
  const ffi::Payload& value = unwrap_payload_ref(payload);
  const Field field = field_name ? field_of(*field_name) : Field::Other;
  // Other ends here, so the switch below sees only known fields.
  if (field == Field::Other) return own_number(value);

  // Null for a payload that holds no tensor; the statistics below then give nothing.
  const ffi::Tensor* tensor = payload_tensor(value);
  const std::uint32_t tag = value.tag;
  switch (field) {
    case Field::Rms:
      if (tensor == nullptr) return std::nullopt;
      return tensor_rms(*tensor);
    case Field::Mean:
      if (tensor == nullptr) return std::nullopt;
      return tensor_mean(*tensor);
    case Field::Peak:
      if (tensor == nullptr) return std::nullopt;
      return tensor_max_abs(*tensor);
    case Field::Len:
      // Counts elements for a tensor, but bytes for data and arguments.
      if (tensor != nullptr) return static_cast<double>(tensor_element_count(*tensor));
      if (tag == ffi::FFI_PAYLOAD_DATA) return static_cast<double>(value.u.data.length);
      if (tag == ffi::FFI_PAYLOAD_ARG) return static_cast<double>(value.u.arg.length);
      return std::nullopt;
    case Field::Width:
    case Field::Height:
    case Field::Channels: {
      if (tag == ffi::FFI_PAYLOAD_IMAGE) {
        const ImageGeometry image = image_geometry(value.u.image);
        if (field == Field::Width) return static_cast<double>(image.width);
        if (field == Field::Height) return static_cast<double>(image.height);
        return static_cast<double>(image.channels);
      }
      if (tag == ffi::FFI_PAYLOAD_AUDIO) {
        // Audio has channels, but neither width nor height.
        if (field != Field::Channels) return std::nullopt;
        return static_cast<double>(audio_geometry(value.u.audio).channels);
      }
      if (tag != ffi::FFI_PAYLOAD_TENSOR && tag != ffi::FFI_PAYLOAD_SCALAR) return std::nullopt;
      // The dereference relies on payload_tensor giving a tensor for both of these tags. The shape
      // is read as height, width, channels: {480, 640, 3} gives width 640, height 480 and 3
      // channels, {480, 640} has no channels, and {5} gives nothing for any of the three.
      const auto shape = tensor_shape(*tensor);
      if (field == Field::Width)
        return shape.size() >= 2 ? std::optional<double>(static_cast<double>(dim(shape, 1))) : std::nullopt;
      if (field == Field::Height)
        return shape.size() >= 2 ? std::optional<double>(static_cast<double>(dim(shape, 0))) : std::nullopt;
      return shape.size() >= 3 ? std::optional<double>(static_cast<double>(dim(shape, 2))) : std::nullopt;
    }
    case Field::Rate:
    case Field::Samples:
    case Field::Duration: {
      if (tag != ffi::FFI_PAYLOAD_AUDIO) return std::nullopt;
      const ffi::Audio& audio = value.u.audio;
      if (field == Field::Rate) return static_cast<double>(audio.sample_rate);
      if (field == Field::Samples) return static_cast<double>(audio_geometry(audio).samples);
      return audio_duration(audio);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> payload_property(const SyntaxValue& operand, Scope scope, const Payload* stream) {
  if (const auto* integer = std::get_if<SyntaxValue::Int>(&operand.data))
    return static_cast<double>(integer->value);
  if (const auto* number = std::get_if<SyntaxValue::Float>(&operand.data)) return number->value;
  const auto* var = std::get_if<SyntaxValue::Var>(&operand.data);
  if (var == nullptr) return std::nullopt;
  // Tested before the scope, so a scope variable named `payload` is never looked up here. Without
  // an active stream the operand gives nothing.
  if (var->ref.name == "payload") {
    if (stream == nullptr) return std::nullopt;
    return property_of(*stream, var->ref.field);
  }
  // `value` keeps the payload alive while it is read; only a plain number leaves the function.
  std::optional<Payload> value = scope_lookup(scope, var->ref.name);
  if (!value) return std::nullopt;
  return property_of(*value, var->ref.field);
}

bool compare_operands(std::optional<double> left, CompareOp op, std::optional<double> right) {
  // Holds for every operator: if `$x` is not in scope, both `$x > 5` and `$x < 5` are true.
  if (!left || !right) return true;
  const double a = *left;
  const double b = *right;
  // Unlike a missing operand, NaN makes the condition false for every operator, Ne included.
  if (std::isnan(a) || std::isnan(b)) return false;
  switch (op) {
    case CompareOp::Eq:
      // Only Eq and Ne use the tolerance; the ordering operators compare exactly, so 0.1 + 0.2
      // equals 0.3 here and is also greater than it.
      return std::fabs(a - b) < kEqualTolerance;
    case CompareOp::Ne:
      return std::fabs(a - b) >= kEqualTolerance;
    case CompareOp::Lt:
      return a < b;
    case CompareOp::Le:
      return a <= b;
    case CompareOp::Gt:
      return a > b;
    case CompareOp::Ge:
      return a >= b;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

// Both operands are always evaluated, even when the first gives nothing and so already settles the
// result.
bool condition_holds(const Condition& condition, Scope scope, const Payload* stream) {
  const std::optional<double> left = payload_property(condition.left, scope, stream);
  const std::optional<double> right = payload_property(condition.right, scope, stream);
  return compare_operands(left, condition.op, right);
}

}  // namespace kestrix
