/*
 * Checks how coerce_input turns an incoming payload into the form a wanted payload type asks for,
 * and how scalar_tensor builds a rank-zero tensor from a double. Two helpers make the inputs, byte
 * payloads from text and one-element tensors of a chosen rank. Most tests pass these through
 * coerce_input, look at the tag of the result and, where the content matters, read it back. Input
 * that cannot be converted is expected to come back as data or a tensor, not as an error.
 */
#include "kestrix/core_types/coercion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrix/core_types/tensor_stats.hpp"

namespace kestrix {
namespace {

// The length comes from the view, so no terminator is added and bytes that are not valid UTF-8,
// such as "\xff", go in unchanged.
Payload data_payload(std::string_view text) {
  Vec<std::uint8_t> bytes;
  bytes.append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return Payload::data(std::move(bytes));
}

// Every dimension is 1, so the element count is 1 at any rank, including the empty shape of rank
// 0, and always matches the single float supplied.
Payload rank_n_tensor(std::size_t rank) {
  const float value = 1.5f;
  Vec<std::uint64_t> shape;
  for (std::size_t i = 0; i < rank; ++i) shape.push_back(1);
  return Payload::tensor(*tensor_from_slice(std::span<const float>(&value, 1), std::move(shape)));
}

// Both dtype and value are expectations: the text alone decides the element type, as the wanted
// type is a plain scalar in each case.
struct ScalarCase {
  std::string text;
  DType dtype;
  double value;
};

TEST(CoerceInput, DataTextsBecomeScalars) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ScalarCase> cases{
      {"42", DType::I32, 42},
      {" -7 ", DType::I32, -7},
      {"+5", DType::I32, 5},
      {"\u00a07\u3000", DType::I32, 7},
      {"3000000000", DType::I32, 2147483647},
      {"-3000000000", DType::I32, -2147483648.0},
      {"99999999999999999999", DType::F32, static_cast<double>(1e20f)},
      {"1.5", DType::F32, 1.5},
      {"1e3", DType::F32, 1000},
      {"-inf", DType::F32, -inf},
      {"Infinity", DType::F32, inf},
      {"1e400", DType::F32, inf},
      // Beyond the double range by its digits, not its exponent: zero, not infinity.
      {"0." + std::string(400, '0') + "1", DType::F32, 0},
      {"0.1", DType::F32, static_cast<double>(0.1f)},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.text);
    Payload result = coerce_input(PayloadType::scalar(), data_payload(c.text));
    // The tag tells which union member is live, so a wrong tag must end the test before u.scalar
    // is read.
    ASSERT_EQ(result.tag(), PayloadTag::Scalar);
    EXPECT_EQ(static_cast<DType>(result.raw().u.scalar.dtype), c.dtype);
    EXPECT_EQ(result.raw().u.scalar.shape.length, 0u);
    EXPECT_EQ(*tensor_first_f64(result.raw().u.scalar), c.value);
  }
  // NaN compares unequal to itself, so it cannot sit in the table above.
  Payload nan = coerce_input(PayloadType::scalar(), data_payload("NaN"));
  ASSERT_EQ(nan.tag(), PayloadTag::Scalar);
  EXPECT_TRUE(std::isnan(*tensor_first_f64(nan.raw().u.scalar)));
}

TEST(CoerceInput, TextsThatAreNoNumbersStayData) {
  for (std::string_view text : {"", "abc", "1,5", "+-1", "0x10", "\xff\xfe", "1.5.2", " "}) {
    SCOPED_TRACE(text);
    Payload result = coerce_input(PayloadType::scalar(), data_payload(text));
    ASSERT_EQ(result.tag(), PayloadTag::Data);
    // The payload keeps its original bytes: the lone space comes back untrimmed.
    EXPECT_EQ(text_view(result.raw().u.data), text);
  }
}

TEST(CoerceInput, TensorsOfRankZeroBecomeScalars) {
  EXPECT_EQ(coerce_input(PayloadType::scalar(), rank_n_tensor(0)).tag(), PayloadTag::Scalar);
  // Shape {1} also holds a single number, but only rank decides, so it stays a tensor.
  EXPECT_EQ(coerce_input(PayloadType::scalar(), rank_n_tensor(1)).tag(), PayloadTag::Tensor);
}

TEST(CoerceInput, ArgumentTypesTakeTheBytesAsText) {
  Payload from_data = coerce_input(PayloadType::arg_of(ArgKind::IntArg), data_payload("12"));
  ASSERT_EQ(from_data.tag(), PayloadTag::Arg);
  EXPECT_EQ(text_view(from_data.raw().u.arg), "12");
  // Not decoded or checked here: the type test that follows does that.
  Payload raw_bytes = coerce_input(PayloadType::arg_of(ArgKind::StrArg), data_payload("\xff"));
  ASSERT_EQ(raw_bytes.tag(), PayloadTag::Arg);
  EXPECT_EQ(text_view(raw_bytes.raw().u.arg), "\xff");
  // A tensor carries no text to take over, so it keeps its tag even when an argument is wanted.
  EXPECT_EQ(coerce_input(PayloadType::arg_of(ArgKind::IntArg), rank_n_tensor(1)).tag(), PayloadTag::Tensor);
}

TEST(CoerceInput, OtherTypesPassTheInputOnWithoutItsArgumentLayer) {
  const std::vector<PayloadType> types{PayloadType::tensor(), PayloadType::bytes(), PayloadType::unknown(),
                                       PayloadType::composite(),
                                       PayloadType::composite_of({PayloadType::bytes()})};
  for (const PayloadType& type : types) {
    SCOPED_TRACE(payload_type_text(type));
    // Built anew for each type, since the call below moves it away.
    Payload wrapped = Payload::with_args(rank_n_tensor(2), Vec<ffi::FfiString>(), Vec<ffi::FfiStringPair>());
    EXPECT_EQ(coerce_input(type, std::move(wrapped)).tag(), PayloadTag::Tensor);
    EXPECT_EQ(coerce_input(type, data_payload("7")).tag(), PayloadTag::Data);
  }
  // Only one layer is dropped.
  Payload twice = Payload::with_args(
      Payload::with_args(data_payload("1"), Vec<ffi::FfiString>(), Vec<ffi::FfiStringPair>()),
      Vec<ffi::FfiString>(), Vec<ffi::FfiStringPair>());
  EXPECT_EQ(coerce_input(PayloadType::tensor(), std::move(twice)).tag(), PayloadTag::WithArgs);
}

TEST(ScalarTensor, ConvertsToTheElementType) {
  struct Case {
    double x;
    DType dtype;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // For I32, NaN becomes 0, fractions are cut toward zero and values out of range clamp. For F32,
  // 1e40 lies beyond the largest float, about 3.4e38, and becomes infinity.
  const std::vector<Case> cases{
      {std::nan(""), DType::I32, 0},
      {-1.9, DType::I32, -1},
      {1.9, DType::I32, 1},
      {1e40, DType::I32, 2147483647},
      {-inf, DType::I32, -2147483648.0},
      {1e40, DType::F32, inf},
      {2.5, DType::F64, 2.5},
      {0.1, DType::U8, static_cast<double>(0.1f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    Tensor tensor = scalar_tensor(c.x, c.dtype);
    EXPECT_EQ(tensor.rank(), 0u);
    // Requests for F64 and U8 also yield F32, which is why 0.1 asked for as U8 is expected as
    // 0.1f, not 0.
    EXPECT_EQ(tensor.dtype(), c.dtype == DType::I32 ? DType::I32 : DType::F32);
    EXPECT_EQ(*tensor_first_f64(tensor), c.expected);
  }
}

}  // namespace
}  // namespace kestrix
