#include "kestrix/pipeline/verifier/types.hpp"

#include <charconv>
#include <string>
#include <variant>

#include "kestrix/core_types/coercion.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

ShapeSpec to_spec(const std::optional<AnnotatedShape>& shape) {
  if (!shape) return std::nullopt;
  return ShapeDims(shape->begin(), shape->end());
}

// The shortest decimal text that reads back as x, never with an exponent: 2.0 gives "2",
// 0.5 gives "0.5" and 1e20 gives all twenty-one digits.
std::string float_text(double x) {
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(x);
  return std::string(buffer, end);
}

std::string bool_text(bool b) {
  return b ? "true" : "false";
}

// The literal's own text, for argument and byte parameters.
std::optional<std::string> literal_text(const SyntaxValue& literal) {
  return std::visit(
      [](const auto& value) -> std::optional<std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, SyntaxValue::Int>) return std::to_string(value.value);
        if constexpr (std::is_same_v<T, SyntaxValue::Float>) return float_text(value.value);
        if constexpr (std::is_same_v<T, SyntaxValue::String>) return value.value;
        if constexpr (std::is_same_v<T, SyntaxValue::Bool>) return bool_text(value.value);
        return std::nullopt;
      },
      literal.data);
}

Payload bytes_payload(std::string_view text) {
  Vec<std::uint8_t> bytes;
  bytes.append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return Payload::data(std::move(bytes));
}

}  // namespace

PayloadType annotation_to_type(const TypeAnnotation& annotation) {
  using A = TypeAnnotation;
  return std::visit(
      [](const auto& value) -> PayloadType {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, A::Bytes>) return PayloadType::bytes();
        if constexpr (std::is_same_v<T, A::IntArg>) return PayloadType::arg_of(ArgKind::IntArg);
        if constexpr (std::is_same_v<T, A::FloatArg>) return PayloadType::arg_of(ArgKind::FloatArg);
        if constexpr (std::is_same_v<T, A::StrArg>) return PayloadType::arg_of(ArgKind::StrArg);
        if constexpr (std::is_same_v<T, A::BoolArg>) return PayloadType::arg_of(ArgKind::BoolArg);
        if constexpr (std::is_same_v<T, A::Scalar>) return PayloadType::scalar();
        if constexpr (std::is_same_v<T, A::Tensor>) return PayloadType::tensor(to_spec(value.shape));
        if constexpr (std::is_same_v<T, A::Image>) return PayloadType::image(to_spec(value.shape));
        if constexpr (std::is_same_v<T, A::Audio>) return PayloadType::audio(to_spec(value.shape));
        if constexpr (std::is_same_v<T, A::Composite>) return PayloadType::composite();
        if constexpr (std::is_same_v<T, A::CompositeList>) {
          std::vector<PayloadType> components;
          components.reserve(value.components.size());
          for (const TypeAnnotation& component : value.components) {
            components.push_back(with_stack_guard([&] { return annotation_to_type(component); }));
          }
          return PayloadType::composite_of(std::move(components));
        }
      },
      annotation.data);
}

std::optional<Payload> default_literal_to_payload(const ParamDecl& param) {
  if (!param.default_value) return std::nullopt;
  const SyntaxValue& literal = *param.default_value;
  const PayloadType type = annotation_to_type(param.annotation);
  switch (type.variant) {
    case PayloadType::Variant::Arg: {
      auto text = literal_text(literal);
      if (!text) return std::nullopt;
      return Payload::arg(*text);
    }
    case PayloadType::Variant::Bytes: {
      auto text = literal_text(literal);
      if (!text) return std::nullopt;
      return bytes_payload(*text);
    }
    case PayloadType::Variant::Scalar:
      if (const auto* n = std::get_if<SyntaxValue::Int>(&literal.data)) {
        return Payload::scalar(scalar_tensor(static_cast<double>(n->value), DType::I32));
      }
      if (const auto* x = std::get_if<SyntaxValue::Float>(&literal.data)) {
        return Payload::scalar(scalar_tensor(x->value, DType::F32));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace kestrix
