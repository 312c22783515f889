/*
 * Compares the summary figures of a tensor (largest magnitude, mean, root mean square, first
 * element and display text) with values worked out by hand or by a plain loop. `expect_stats` puts
 * one tensor through the five functions and serves the element-type and empty-tensor tests. The
 * remaining tests set two routes to one number side by side, such as a strided view against its
 * contiguous copy or a long run against a sequential sum. Largest magnitudes need no tolerance for
 * summation order, while several of the means and roots are given a small one.
 */
#include "kestrix/core_types/tensor_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrix/core_types/tensor_views.hpp"
#include "tensor_test_support.hpp"

namespace kestrix {
namespace {

using testing::f32;
using testing::make;
using testing::view_of;

// What the five functions should return for one tensor. `text` shows the first element even when
// there are more, so {1, 2, 3} gives "1".
struct Expected {
  // A magnitude held as a double, because the type's own range may be too small: -128 in an I8
  // tensor gives 128.
  double max_abs;
  double mean;
  double rms;
  // Empty when the tensor has no first element to give.
  std::optional<double> first;
  const char* text;
};

void expect_stats(const ffi::Tensor& tensor, const Expected& e, const std::string& label) {
  // EXPECT_DOUBLE_EQ allows four units in the last place, which covers rounding in the last steps
  // but not a lost element.
  EXPECT_DOUBLE_EQ(tensor_max_abs(tensor), e.max_abs) << label;
  EXPECT_DOUBLE_EQ(tensor_mean(tensor), e.mean) << label;
  EXPECT_DOUBLE_EQ(tensor_rms(tensor), e.rms) << label;
  EXPECT_EQ(tensor_first_f64(tensor), e.first) << label;
  EXPECT_EQ(scalar_display(tensor), e.text) << label;
}

// The signed rows from I8 to I64, apart from I16, include the type's minimum, whose absolute value
// overflows if it is taken before widening.
TEST(TensorStats, EveryElementType) {
  expect_stats(make<std::uint8_t>({1, 2, 3}, {3}, DType::U8), {3, 2, std::sqrt(14.0 / 3), 1, "1"}, "U8");
  // The mean is (-128 + 5) / 2 = -61.5, and the squares are 16384 and 25.
  expect_stats(make<std::int8_t>({-128, 5}, {2}, DType::I8),
               {128, -61.5, std::sqrt((16384.0 + 25) / 2), -128, "-128"}, "I8");
  expect_stats(make<std::int16_t>({-3, 2}, {2}, DType::I16), {3, -0.5, std::sqrt(6.5), -3, "-3"}, "I16");
  expect_stats(make<std::int32_t>({-7, std::numeric_limits<std::int32_t>::min()}, {2}, DType::I32),
               {2147483648.0, (-7 - 2147483648.0) / 2, std::sqrt((49 + 4611686018427387904.0) / 2), -7, "-7"},
               "I32");
  // In a double, -2^63 + 1 rounds back to -2^63, so the expected mean is exactly -2^62. The
  // constant under the root is 2^126.
  expect_stats(make<std::int64_t>({std::numeric_limits<std::int64_t>::min(), 1}, {2}, DType::I64),
               {9223372036854775808.0, -4611686018427387904.0, std::sqrt(8.507059173023462e37 / 2),
                -9223372036854775808.0, "-9223372036854775808"},
               "I64");
  expect_stats(
      make<std::uint32_t>({4294967295u, 1}, {2}, DType::U32),
      {4294967295.0, 2147483648.0, std::sqrt((18446744065119617025.0 + 1) / 2), 4294967295.0, "4294967295"},
      "U32");
  // As a double 2^64 - 1 rounds up to 2^64, but the text keeps the exact digits, so an integer
  // must not be displayed by way of a double.
  expect_stats(make<std::uint64_t>({~0ull}, {1}, DType::U64),
               {18446744073709551616.0, 18446744073709551616.0, 18446744073709551616.0,
                18446744073709551616.0, "18446744073709551615"},
               "U64");
  expect_stats(make<float>({-2.5f}, {}, DType::F32), {2.5, -2.5, 2.5, -2.5, "-2.5"}, "F32 rank 0");
  expect_stats(make<double>({3, 4}, {2}, DType::F64), {4, 3.5, std::sqrt(12.5), 3, "3"}, "F64");
}

// The largest magnitude skips NaNs and falls back to 0 when nothing else is left, whereas the mean
// passes a NaN on.
TEST(TensorStats, NaNsAndEmptyTensors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto with_nan = f32({nan, -7}, {2});
  EXPECT_EQ(tensor_max_abs(with_nan), 7.0);
  EXPECT_TRUE(std::isnan(tensor_mean(with_nan)));
  EXPECT_EQ(tensor_max_abs(f32({nan, nan}, {2})), 0.0);
  for (DType dtype : kAllDTypes) {
    // The list {2, 0} is a shape of two axes with no elements. Mean and rms must then be 0, not
    // the NaN that 0 / 0 would give.
    auto empty = tensor_from_bytes(Vec<std::uint8_t>{}, Vec<std::uint64_t>{2, 0}, dtype).value();
    expect_stats(empty, {0, 0, 0, std::nullopt, "[]"}, std::string(dtype_name(dtype)));
  }
}

// Numbers appear in plain decimal without an exponent, with the fewest digits that identify the
// value in its own type. 0.1f must give "0.1", not the longer digits it has once widened to
// double, and negative zero keeps its sign.
TEST(TensorStats, ScalarTexts) {
  struct Case {
    Tensor tensor;
    std::string text;
  };
  Case cases[] = {
      {f32({1.0f}, {}), "1"},
      {f32({0.1f}, {}), "0.1"},
      {f32({1e20f}, {}), "100000000000000000000"},
      {make<double>({1e20}, {}, DType::F64), "100000000000000000000"},
      {make<double>({1.5e-7}, {}, DType::F64), "0.00000015"},
      {make<double>({-0.0}, {}, DType::F64), "-0"},
      {f32({std::numeric_limits<float>::quiet_NaN()}, {}), "NaN"},
      {f32({std::numeric_limits<float>::infinity()}, {}), "inf"},
      {make<double>({-std::numeric_limits<double>::infinity()}, {}, DType::F64), "-inf"},
      {make<std::int32_t>({-7}, {}, DType::I32), "-7"},
      {make<std::uint8_t>({255}, {}, DType::U8), "255"},
      {make<double>({0.0}, {}, DType::F64), "0"},
      {make<double>({123.456}, {}, DType::F64), "123.456"},
      {f32({-1.25e-3f}, {}), "-0.00125"},
      {make<double>({1e-300}, {}, DType::F64), "0." + std::string(299, '0') + "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_display(c.tensor), c.text);
}

TEST(TensorStats, StridedTransposedAndMisalignedReadsMatchTheirContiguousCopies) {
  std::vector<float> values(97 * 41);
  // Gives multiples of one from -50.5 to 49.5 in scrambled order, all exact in a float, so
  // neighbours differ and both signs occur.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 37) % 101) - 50.5f;
  auto base = f32(values, {97, 41});
  auto transposed = tensor_transpose(base, 0, 1).value();
  // Columns 1, 4, ... 40 make 14 columns, each 12 bytes after the last.
  auto stepped = tensor_slice_axis(base, 1, 1, 41, 3).value();
  for (const Tensor* view : {&transposed, &stepped}) {
    auto copy =
        tensor_from_bytes(tensor_to_contiguous(*view), Vec<std::uint64_t>::copy_of(view->shape()), DType::F32)
            .value();
    EXPECT_DOUBLE_EQ(tensor_max_abs(*view), tensor_max_abs(copy));
    // A view may be added up in another order than its copy, so the sums can differ by rounding.
    EXPECT_NEAR(tensor_mean(*view), tensor_mean(copy), 1e-9);
    EXPECT_NEAR(tensor_rms(*view), tensor_rms(copy), 1e-9);
    // A view that is not contiguous yields no first element and the text "[]", just as an empty
    // tensor does, so neither result proves that a tensor is empty.
    EXPECT_EQ(tensor_first_f64(*view), std::nullopt);
    EXPECT_EQ(scalar_display(*view), "[]");
  }
  // The same F32 values one byte off their natural alignment.
  std::vector<std::uint8_t> shifted(1 + values.size() * 4);
  std::memcpy(shifted.data() + 1, values.data(), values.size() * 4);
  auto bytes = make(shifted, {shifted.size()}, DType::U8);
  // The U8 tensor's buffer is read as F32 from byte 1, with a row stride of 41 * 4 = 164. This
  // view is contiguous, so unlike the two above it does have a first element.
  auto misaligned = Tensor::from_parts(arc_clone(bytes.raw().buffer), 1, Vec<std::uint64_t>{97, 41},
                                       Vec<std::uint64_t>{164, 4}, DType::F32);
  EXPECT_DOUBLE_EQ(tensor_max_abs(misaligned), tensor_max_abs(base));
  EXPECT_NEAR(tensor_mean(misaligned), tensor_mean(base), 1e-9);
  EXPECT_EQ(tensor_first_f64(misaligned), tensor_first_f64(base));
}

TEST(TensorStats, LongFloatRunsMatchASimpleLoop) {
  // Long enough for the vector loops, with tails, NaNs inside them and the peak in each lane.
  for (std::size_t count : {std::size_t{8}, std::size_t{67}, std::size_t{100003}}) {
    // Peaks at 0, 5, 10, 15 and 20 leave the remainders 0, 1, 2, 3, 0 modulo 4 and 0, 5, 2, 7, 4
    // modulo 8.
    for (std::size_t peak = 0; peak < std::min<std::size_t>(count, 24); peak += 5) {
      std::vector<float> singles(count);
      std::vector<double> doubles(count);
      double sum = 0, squares = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // The cast to int comes before the subtraction because `i` is unsigned and would wrap
        // below 9. Values are halves from -4.5 to 4.5, so the double sums are exact in any order,
        // which permits the tight tolerance on the mean.
        singles[i] = static_cast<float>(static_cast<int>(i % 19) - 9) * 0.5f;
        if (i == peak) singles[i] = -1000.0f;
        doubles[i] = singles[i];
        sum += singles[i];
        squares += double(singles[i]) * singles[i];
      }
      auto f32_tensor = f32(singles, {count});
      auto f64_tensor = make(doubles, {count}, DType::F64);
      for (const Tensor* tensor : {&f32_tensor, &f64_tensor}) {
        EXPECT_EQ(tensor_max_abs(*tensor), 1000.0) << count << " " << peak;
        EXPECT_NEAR(tensor_mean(*tensor), sum / count, 1e-12) << count;
        EXPECT_NEAR(tensor_rms(*tensor), std::sqrt(squares / count), 1e-9) << count;
      }
      // The middle index is 4, 33 or 50001, never one of the peak positions, so the expected 1000
      // is still present.
      singles[count / 2] = std::numeric_limits<float>::quiet_NaN();
      doubles[count / 2] = std::numeric_limits<double>::quiet_NaN();
      EXPECT_EQ(tensor_max_abs(f32(singles, {count})), 1000.0) << count;
      EXPECT_EQ(tensor_max_abs(make(doubles, {count}, DType::F64)), 1000.0) << count;
      EXPECT_TRUE(std::isnan(tensor_mean(f32(singles, {count}))));
    }
  }
}

TEST(TensorStats, LargeIntegerTensorsHaveTheirTrueMean) {
  // Many pieces on the pool; the exact value is known.
  const std::size_t count = 3'000'001;
  std::vector<std::uint8_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::uint8_t>(i % 251);
  double sum = 0, squares = 0;
  for (std::uint8_t v : values) {
    sum += v;
    squares += double(v) * v;
  }
  auto tensor = make(values, {count}, DType::U8);
  EXPECT_DOUBLE_EQ(tensor_mean(tensor), sum / count);
  EXPECT_DOUBLE_EQ(tensor_rms(tensor), std::sqrt(squares / count));
  EXPECT_EQ(tensor_max_abs(tensor), 250.0);
  values[count - 1] = 255;  // the peak in the scalar tail
  // `make` copies the values, so the tensor has to be built anew to see the changed last element.
  EXPECT_EQ(tensor_max_abs(make(values, {count}, DType::U8)), 255.0);

  std::vector<std::int8_t> signed_values(count);
  sum = squares = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Runs through -128 to 127; the subtraction is done in int because `i` is unsigned.
    signed_values[i] = static_cast<std::int8_t>(static_cast<int>(i % 256) - 128);
    sum += signed_values[i];
    squares += double(signed_values[i]) * signed_values[i];
  }
  auto signed_tensor = make(signed_values, {count}, DType::I8);
  EXPECT_DOUBLE_EQ(tensor_mean(signed_tensor), sum / count);
  EXPECT_DOUBLE_EQ(tensor_rms(signed_tensor), std::sqrt(squares / count));
  EXPECT_EQ(tensor_max_abs(signed_tensor), 128.0);
}

}  // namespace
}  // namespace kestrix
