/*
 * Turns parameter annotations into payload types and literal defaults into payloads.
 * default_binding() ties these together: the annotation's type decides which payload form the
 * literal takes, and the result is then checked against the type the caller supplies.
 */
#include "kestrix/pipeline/verifier/types.hpp"

#include <string>
#include <variant>

#include "kestrix/core_types/coercion.hpp"
#include "kestrix/pipeline/verifier/argument_texts.hpp"
#include "kestrix/support/stack_guard.hpp"

namespace kestrix {
namespace {

// No shape stays distinct from an empty one, which becomes a present list with zero dimensions.
ShapeSpec to_spec(const std::optional<AnnotatedShape>& shape) {
  if (!shape) return std::nullopt;
  return ShapeDims(shape->begin(), shape->end());
}

// The literal's own text, for argument and byte parameters: the text it would be handed to an
// action as.
std::optional<std::string> literal_text(const SyntaxValue& literal) {
  // A variable reference has no text of its own, so defaults that need text yield no payload for
  // it.
  if (std::holds_alternative<SyntaxValue::Var>(literal.data)) return std::nullopt;
  return arg_value_text(literal);
}

// The bytes are exactly those of the text, with no terminator added.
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
            // Composite annotations can nest, so each component's conversion recurses under the
            // stack guard.
            components.push_back(with_stack_guard([&] { return annotation_to_type(component); }));
          }
          return PayloadType::composite_of(std::move(components));
        }
      },
      annotation.data);
}

// An empty result covers both a parameter with no default and a default that has no payload form
// for its annotation; callers can't tell them apart.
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
      // The literal's kind picks the element type: 3 becomes an I32 scalar and 0.5 an F32 one.
      // Other literals give no payload.
      if (const auto* n = std::get_if<SyntaxValue::Int>(&literal.data)) {
        return Payload::scalar(scalar_tensor(static_cast<double>(n->value), DType::I32));
      }
      if (const auto* x = std::get_if<SyntaxValue::Float>(&literal.data)) {
        return Payload::scalar(scalar_tensor(x->value, DType::F32));
      }
      return std::nullopt;
    // Tensor, image, audio and composite parameters get no payload from a default, whatever the
    // literal is.
    default:
      return std::nullopt;
  }
}

// Has three outcomes: a payload that fits `type`, an empty optional as a success when there is
// nothing to bind, or the refusal text as the error. `type` is passed separately from the
// annotation that shaped the payload, so the two may disagree and the check is needed.
std::expected<std::optional<Payload>, std::string> default_binding(const ParamDecl& param,
                                                                   const PayloadType& type) {
  std::optional<Payload> payload = default_literal_to_payload(param);
  if (!payload) return std::nullopt;
  if (auto refusal = check_payload_type(type, *payload)) return std::unexpected(std::move(*refusal));
  return payload;
}

}  // namespace kestrix
