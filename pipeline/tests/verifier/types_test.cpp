/*
 * Checks the path from a parameter's declaration to the value bound for it by default. An
 * annotation becomes a payload type, a default literal becomes a payload shaped by that
 * annotation, and default_binding puts the two together by testing the payload against the type.
 * The small builders at the top make the syntax values and parameters that the tests feed in.
 * Types are compared through their printed text, payloads through their tag and raw content.
 */
#include "kestrix/pipeline/verifier/types.hpp"

#include <gtest/gtest.h>

#include "kestrix/core_types/tensor_stats.hpp"

namespace kestrix {
namespace {

// The explicit std::int64_t and the named alternative pick the integer form of the value, so a
// case cannot turn into a float or a boolean by conversion.
SyntaxValue int_value(std::int64_t n) {
  return SyntaxValue{SyntaxValue::Int{n}};
}
SyntaxValue float_value(double x) {
  return SyntaxValue{SyntaxValue::Float{x}};
}
SyntaxValue string_value(std::string s) {
  return SyntaxValue{SyntaxValue::String{std::move(s)}};
}
SyntaxValue bool_value(bool b) {
  return SyntaxValue{SyntaxValue::Bool{b}};
}
SyntaxValue var_value(std::string name) {
  return SyntaxValue{SyntaxValue::Var{VarRef{std::move(name), {}, {}}}};
}

// The name is fixed to "p" because no expectation here depends on it; std::nullopt stands for a
// parameter declared without a default.
ParamDecl param(TypeAnnotation annotation, std::optional<SyntaxValue> default_value) {
  return ParamDecl{std::move(annotation), "p", std::move(default_value)};
}

TEST(AnnotationToType, ConvertsEveryVariant) {
  using A = TypeAnnotation;
  struct Case {
    TypeAnnotation annotation;
    std::string text;
  };
  // An open dimension prints as "*" beside known ones, as in "Image[224, *, 3]", but a shape with
  // only open dimensions prints as its rank, as in "Tensor[rank=2]". An empty shape is still a
  // shape: Audio gives "rank=0", while Tensor without one prints its bare name.
  const std::vector<Case> cases{
      {A{A::Bytes{}}, "Bytes"},
      {A{A::IntArg{}}, "IntArg"},
      {A{A::FloatArg{}}, "FloatArg"},
      {A{A::StrArg{}}, "StrArg"},
      {A{A::BoolArg{}}, "BoolArg"},
      {A{A::Scalar{}}, "Scalar"},
      {A{A::Tensor{}}, "Tensor"},
      {A{A::Image{AnnotatedShape{224, std::nullopt, 3}}}, "Image[224, *, 3]"},
      {A{A::Audio{AnnotatedShape{}}}, "Audio[rank=0]"},
      {A{A::Composite{}}, "Composite"},
      {A{A::CompositeList{{A{A::Tensor{AnnotatedShape{std::nullopt, std::nullopt}}}, A{A::Bytes{}}}}},
       "Composite[Tensor[rank=2], Bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_type_text(annotation_to_type(c.annotation)), c.text);
}

TEST(DefaultLiteral, ArgumentParametersTakeTheLiteralText) {
  using A = TypeAnnotation;
  struct Case {
    TypeAnnotation annotation;
    SyntaxValue literal;
    std::string text;
  };
  // Floats are written in plain decimal digits: 2.0 loses its fraction and becomes "2", and 1e20
  // is spelled out without an exponent. The literal's kind need not match the argument's, so a
  // StrArg takes 1.5 as "1.5".
  const std::vector<Case> cases{
      {A{A::IntArg{}}, int_value(7), "7"},
      {A{A::IntArg{}}, int_value(-12), "-12"},
      {A{A::FloatArg{}}, float_value(2.0), "2"},
      {A{A::FloatArg{}}, float_value(0.5), "0.5"},
      {A{A::FloatArg{}}, float_value(1e20), "100000000000000000000"},
      {A{A::FloatArg{}}, float_value(-0.1), "-0.1"},
      {A{A::BoolArg{}}, bool_value(true), "true"},
      {A{A::StrArg{}}, float_value(1.5), "1.5"},
      {A{A::IntArg{}}, string_value("x"), "x"},  // refused later by the type test
  };
  for (const Case& c : cases) {
    auto payload = default_literal_to_payload(param(c.annotation, c.literal));
    ASSERT_TRUE(payload.has_value()) << c.text;
    // Stops the test on another tag, since the next line reads the arg member of the raw union.
    ASSERT_EQ(payload->tag(), PayloadTag::Arg);
    EXPECT_EQ(text_view(payload->raw().u.arg), c.text);
  }
}

TEST(DefaultLiteral, ScalarParametersTakeNumbers) {
  auto integer = default_literal_to_payload(param(TypeAnnotation{TypeAnnotation::Scalar{}}, int_value(3)));
  ASSERT_TRUE(integer && integer->tag() == PayloadTag::Scalar);
  // The literal's kind picks the element type: an integer is stored as I32, a float as F32.
  EXPECT_EQ(static_cast<DType>(integer->raw().u.scalar.dtype), DType::I32);
  EXPECT_EQ(*tensor_first_f64(integer->raw().u.scalar), 3.0);

  auto real = default_literal_to_payload(param(TypeAnnotation{TypeAnnotation::Scalar{}}, float_value(2.5)));
  ASSERT_TRUE(real && real->tag() == PayloadTag::Scalar);
  EXPECT_EQ(static_cast<DType>(real->raw().u.scalar.dtype), DType::F32);
  // 2.5 has an exact binary form, so it comes back from F32 unchanged and can be compared for
  // equality.
  EXPECT_EQ(*tensor_first_f64(real->raw().u.scalar), 2.5);

  EXPECT_FALSE(
      default_literal_to_payload(param(TypeAnnotation{TypeAnnotation::Scalar{}}, string_value("x"))));
  // A boolean is not taken as 0 or 1 for a Scalar, although a BoolArg accepts the same literal.
  EXPECT_FALSE(default_literal_to_payload(param(TypeAnnotation{TypeAnnotation::Scalar{}}, bool_value(true))));
}

TEST(DefaultLiteral, TypesThatCannotHoldTheDefaultGiveNothing) {
  using A = TypeAnnotation;
  EXPECT_FALSE(default_literal_to_payload(param(A{A::Tensor{}}, int_value(1))));
  EXPECT_FALSE(default_literal_to_payload(param(A{A::Composite{}}, string_value("x"))));
  // A variable reference has no literal text to take, so even IntArg and Bytes, which accept a
  // string literal, give nothing for it.
  EXPECT_FALSE(default_literal_to_payload(param(A{A::IntArg{}}, var_value("other"))));
  EXPECT_FALSE(default_literal_to_payload(param(A{A::Bytes{}}, var_value("other"))));
  EXPECT_FALSE(default_literal_to_payload(param(A{A::IntArg{}}, std::nullopt)));
}

TEST(DefaultLiteral, BytesParametersTakeTheLiteralTextAsBytes) {
  auto payload =
      default_literal_to_payload(param(TypeAnnotation{TypeAnnotation::Bytes{}}, string_value("hello")));
  ASSERT_TRUE(payload && payload->tag() == PayloadTag::Data);
  EXPECT_EQ(text_view(payload->raw().u.data), "hello");
}

// The one rule the check and the run share: no default or one the type cannot hold binds nothing, a
// default the run's type test refuses gives that refusal, any other binds its payload.
TEST(DefaultBinding, BindsWhatTheTypeTestPasses) {
  using A = TypeAnnotation;
  // The result has two layers: the outer one holds a refusal or success, the inner one a payload
  // or nothing. Both must be checked before the payload is read, hence the double tests below.
  const auto bound = [](const TypeAnnotation& annotation, std::optional<SyntaxValue> literal) {
    return default_binding(param(annotation, std::move(literal)), annotation_to_type(annotation));
  };

  auto integer = bound(A{A::IntArg{}}, int_value(7));
  ASSERT_TRUE(integer && *integer);
  EXPECT_EQ(text_view((*integer)->raw().u.arg), "7");
  auto scalar = bound(A{A::Scalar{}}, float_value(2.5));
  ASSERT_TRUE(scalar && *scalar);
  EXPECT_EQ(*tensor_first_f64((*scalar)->raw().u.scalar), 2.5);

  for (const auto& [annotation, literal] : std::vector<std::pair<A, std::optional<SyntaxValue>>>{
           {A{A::IntArg{}}, std::nullopt},
           {A{A::Tensor{}}, int_value(1)},
           {A{A::Scalar{}}, string_value("x")},
       }) {
    // Having nothing to bind is a success with an empty inner value, so these three cases must not
    // be mistaken for refusals.
    auto nothing = bound(annotation, literal);
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_FALSE(nothing->has_value()) << payload_type_text(annotation_to_type(annotation));
  }

  const A int_arg{A::IntArg{}};
  // "x" does become an Arg payload for an IntArg; it is the type test that turns it down, and its
  // message must come through word for word.
  auto refused = bound(int_arg, string_value("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), check_payload_type(annotation_to_type(int_arg), Payload::arg("x")));
}

}  // namespace
}  // namespace kestrix
