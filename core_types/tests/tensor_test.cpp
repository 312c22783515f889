/*
 * Exercises the tensor itself: construction, strides, contiguity, copying out, conversion to F32,
 * borrowing as I32 and validation of raw records. A tensor is a counted buffer with a byte offset,
 * a shape and strides in bytes, so several tests build a plain one and then lay a view with other
 * numbers over the same buffer. Expected values are listed in row-major order of the view, not in
 * buffer order. Error texts are matched exactly, and `ffi_live_allocations` before and after shows
 * whether a failing path gave its storage back. The validation test edits raw records in place and
 * must repair them before it destroys them.
 */
#include "kestrix/core_types/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tensor_test_support.hpp"

namespace kestrix {
namespace {

using testing::f32;
using testing::make;
using testing::shape_of;
using testing::to_vector;
using testing::values_of;
using testing::view_of;

// The array position is the numeric code. Raw tensor records carry that number, so reordering the
// enumeration would change the meaning of existing records.
TEST(DType, NamesAndSizes) {
  const char* names[] = {"U8", "I8", "I16", "I32", "I64", "U32", "U64", "F32", "F64"};
  const std::uint64_t sizes[] = {1, 1, 2, 4, 8, 4, 8, 4, 8};
  for (std::uint8_t code = 0; code < 9; ++code) {
    EXPECT_EQ(dtype_name(static_cast<DType>(code)), names[code]);
    EXPECT_EQ(dtype_size(static_cast<DType>(code)), sizes[code]);
  }
  // Nine is the first code past the last type.
  EXPECT_FALSE(is_dtype_code(9));
}

TEST(Tensor, ConstructorFailures) {
  struct Case {
    const char* name;
    std::expected<Tensor, std::string> result;
    const char* message;
  };
  // A rank 0 shape is a product of no sizes, which is 1, so it still needs 4 bytes as F32. The two
  // overflow rows would wrap to 0 if multiplied without a check, since 2^32 * 2^32 and 2^62 * 4
  // are both 2^64, and the empty buffer would then seem large enough.
  Case cases[] = {
      {"vec count", tensor_from_vec(Vec<std::int32_t>{1, 2, 3, 4, 5, 6}, shape_of({4})),
       "Element count mismatch: vec has 6, shape requires 4"},
      {"bytes short", tensor_from_bytes(Vec<std::uint8_t>::zeroed(10), shape_of({3}), DType::F32),
       "Buffer size 10 bytes is smaller than required 12 bytes for shape [3]"},
      {"rank 0 short", tensor_from_bytes(Vec<std::uint8_t>::zeroed(2), shape_of({}), DType::F32),
       "Buffer size 2 bytes is smaller than required 4 bytes for shape []"},
      {"two axes short", tensor_from_bytes(Vec<std::uint8_t>::zeroed(5), shape_of({2, 3}), DType::U8),
       "Buffer size 5 bytes is smaller than required 6 bytes for shape [2, 3]"},
      {"slice count", tensor_from_slice(std::vector<float>{1, 2}, shape_of({3})),
       "Element count mismatch: slice has 2, shape requires 3"},
      {"overflowing shape",
       tensor_from_bytes(Vec<std::uint8_t>{}, shape_of({1ull << 32, 1ull << 32}), DType::U8),
       "Shape [4294967296, 4294967296] is too large: its byte size does not fit in 64 bits"},
      {"overflowing bytes", tensor_from_bytes(Vec<std::uint8_t>{}, shape_of({1ull << 62}), DType::F32),
       "Shape [4611686018427387904] is too large: its byte size does not fit in 64 bits"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.message) << c.name;
  }
}

TEST(Tensor, FailedConstructorsReleaseTheirInputs) {
  // The inputs are temporaries made after this count, so an equal count at the end means that
  // neither the values nor the shapes stay behind when construction fails.
  const auto before = ffi_live_allocations();
  EXPECT_FALSE(tensor_from_vec(Vec<std::int32_t>{1, 2, 3}, shape_of({4})).has_value());
  EXPECT_FALSE(tensor_from_bytes(Vec<std::uint8_t>::zeroed(3), shape_of({4}), DType::F32).has_value());
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Tensor, ConstructorsAcceptRankZeroEmptyAndLongerBuffers) {
  // Rank 0 means one element and no strides, not an empty tensor.
  auto scalar = tensor_from_vec(Vec<std::int32_t>{42}, shape_of({})).value();
  EXPECT_EQ(scalar.rank(), 0u);
  EXPECT_TRUE(scalar.strides().empty());
  EXPECT_EQ(tensor_element_count(scalar), 1u);
  EXPECT_EQ(values_of<std::int32_t>(scalar), std::vector<std::int32_t>{42});

  auto empty = tensor_from_bytes(Vec<std::uint8_t>{}, shape_of({2, 0}), DType::I32).value();
  EXPECT_TRUE(tensor_to_f32_vec(empty).empty());
  // An empty I32 tensor gives a span of length 0; a missing result is kept for tensors that cannot
  // be borrowed at all.
  auto empty_view = tensor_as_i32_slice(empty);
  ASSERT_TRUE(empty_view.has_value());
  EXPECT_TRUE(empty_view->empty());

  // Three F32 values need 12 bytes; a buffer may be longer than its shape requires, but not
  // shorter.
  EXPECT_TRUE(tensor_from_bytes(Vec<std::uint8_t>::zeroed(13), shape_of({3}), DType::F32).has_value());
}

TEST(Tensor, VecStorageBecomesTheBufferWithoutCopying) {
  Vec<std::int32_t> values = {1, 2, 3, 4};
  // Read before the move, because afterwards `values` no longer holds the storage. The same
  // address in the tensor proves that nothing was copied.
  const void* data = values.data();
  auto tensor = tensor_from_vec(std::move(values), shape_of({2, 2})).value();
  EXPECT_EQ(tensor_buffer(tensor).data(), data);
  EXPECT_EQ(tensor_buffer(tensor).size(), 16u);
}

TEST(Tensor, RowMajorStrides) {
  // Strides count bytes: the last axis steps 4 for an F32, and the first steps over a row of 3 * 4
  // = 12.
  EXPECT_EQ(to_vector(f32({1, 2, 3, 4, 5, 6}, {2, 3}).strides()), (std::vector<std::uint64_t>{12, 4}));
  EXPECT_EQ(to_vector(make<std::uint8_t>({1, 2, 3, 4, 5, 6}, {2, 3}, DType::U8).strides()),
            (std::vector<std::uint64_t>{3, 1}));
}

TEST(Tensor, ContiguityAndRowMajorCopy) {
  auto base = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_TRUE(tensor_is_contiguous(base));
  // Transposed view [3, 2]: strides swapped.
  auto transposed = view_of(base, 0, {3, 2}, {4, 12});
  EXPECT_FALSE(tensor_is_contiguous(transposed));
  // Element [r, c] of the view lies at byte r * 4 + c * 12, so the reads go to bytes 0, 12, 4, 16,
  // 8 and 20.
  EXPECT_EQ(values_of<float>(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(tensor_to_f32_vec(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // A size-1 axis with an unusual stride is not contiguous, and still reads right.
  auto odd_stride = view_of(base, 12, {1, 3}, {100, 4});
  // Index 0 is the sole index on the first axis, so the stride of 100 is never applied, and the
  // values come from bytes 12, 16 and 20.
  EXPECT_FALSE(tensor_is_contiguous(odd_stride));
  EXPECT_EQ(values_of<float>(odd_stride), (std::vector<float>{4, 5, 6}));
  // Rank 0 with no strides is contiguous.
  EXPECT_TRUE(tensor_is_contiguous(view_of(base, 8, {}, {})));
  // Byte 8 holds the third float.
  EXPECT_EQ(values_of<float>(view_of(base, 8, {}, {})), std::vector<float>{3});
}

TEST(Tensor, ViewsReachingPastTheBufferLeaveElementsOut) {
  auto base = f32({1, 2, 3, 4}, {4});
  // Elements at byte 8, 12, 16, 20: the last two lie past the 16-byte buffer.
  auto overrun = view_of(base, 8, {4}, {4});
  // The result is shorter than the shape says, with no padding and no error. A caller that relies
  // on the element count has to check `tensor_is_readable_in_place` first.
  EXPECT_EQ(tensor_to_f32_vec(overrun), (std::vector<float>{3, 4}));
  EXPECT_FALSE(tensor_is_readable_in_place(overrun));
}

TEST(Tensor, LargeTransposedAndStridedCopies) {
  // Big enough for the tiled and the parallel paths; odd sizes leave partial tiles.
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{37, 53}, {1031, 1029}}) {
    std::vector<std::uint32_t> values(rows * cols);
    // Each value is its own index, so an element copied to the wrong place cannot go unnoticed.
    for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i);
    auto base = make(values, {rows, cols}, DType::U32);
    // The view's first axis walks along a source row in steps of 4 bytes, the second walks down
    // the rows in steps of `cols * 4`. Element [c, r] of the copy therefore equals [r, c] of the
    // source.
    auto transposed = view_of(base, 0, {cols, rows}, {4, cols * 4});
    const auto copy = values_of<std::uint32_t>(transposed);
    // The loops below index `copy` up to this size, so a short copy has to stop the test here.
    ASSERT_EQ(copy.size(), values.size());
    // One flag for the whole comparison spares about a million separate expectations in the larger
    // case.
    bool all_match = true;
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t r = 0; r < rows; ++r) all_match &= copy[c * rows + r] == values[r * cols + c];
    }
    EXPECT_TRUE(all_match) << rows << "x" << cols;
  }
  // Rank 3 with every other element of the last axis.
  std::vector<std::uint16_t> values(2 * 3 * 8);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i);
  auto base = make(values, {2, 3, 8}, DType::I16);
  // Starting at byte 2 skips one element, and the last stride of 4 takes every other one. Each row
  // of 8 gives 4 values, so the sequence runs 1, 3, 5 and on, which is 2 * i + 1.
  auto strided = view_of(base, 2, {2, 3, 4}, {48, 16, 4});
  const auto copy = values_of<std::uint16_t>(strided);
  ASSERT_EQ(copy.size(), 24u);
  for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(copy[i], 2 * i + 1) << i;
}

TEST(Tensor, MisalignedF32ViewConvertsLikeAnAlignedOne) {
  std::vector<std::uint8_t> bytes(1 + 3 * 4);
  const float values[3] = {1.5f, -2.25f, 1e-3f};
  // The floats start at byte 1, and memcpy is used because a float may not be stored directly at
  // such an address.
  std::memcpy(bytes.data() + 1, values, sizeof values);
  auto base = make(bytes, {13}, DType::U8);
  auto misaligned =
      Tensor::from_parts(arc_clone(base.raw().buffer), 1, shape_of({3}), Vec<std::uint64_t>{4}, DType::F32);
  // Alignment plays no part in this answer: a true result says the view lies within its buffer,
  // not that a float pointer may be formed into it.
  EXPECT_TRUE(tensor_is_readable_in_place(misaligned));
  EXPECT_EQ(tensor_to_f32_vec(misaligned), (std::vector<float>{1.5f, -2.25f, 1e-3f}));
}

// A float has 24 significant bits, so large integers are rounded: 16777217, which is 2^24 + 1,
// becomes 2^24, and the greatest U32 and U64 values become 2^32 and 2^64. Powers of two such as
// -(2^40) stay exact.
TEST(Tensor, ConversionToF32ForEveryDType) {
  EXPECT_EQ(tensor_to_f32_vec(make<std::uint8_t>({0, 255}, {2}, DType::U8)), (std::vector<float>{0, 255}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::int8_t>({-128, 127}, {2}, DType::I8)),
            (std::vector<float>{-128, 127}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::int16_t>({-32768, 7}, {2}, DType::I16)),
            (std::vector<float>{-32768, 7}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::int32_t>({16777217, -3}, {2}, DType::I32)),
            (std::vector<float>{16777216.0f, -3}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::int64_t>({-(1ll << 40), 5}, {2}, DType::I64)),
            (std::vector<float>{-1099511627776.0f, 5}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::uint32_t>({4294967295u}, {1}, DType::U32)),
            (std::vector<float>{4294967296.0f}));
  EXPECT_EQ(tensor_to_f32_vec(make<std::uint64_t>({~0ull}, {1}, DType::U64)),
            (std::vector<float>{18446744073709551616.0f}));
  EXPECT_EQ(tensor_to_f32_vec(make<float>({0.5f}, {1}, DType::F32)), (std::vector<float>{0.5f}));
  EXPECT_EQ(tensor_to_f32_vec(make<double>({0.1}, {1}, DType::F64)), (std::vector<float>{0.1f}));
}

// Borrowing hands out the buffer itself, so the type must match, the elements must be contiguous
// and the first one must be aligned. The refusals below break one of these at a time.
TEST(Tensor, I32SliceOnlyForAlignedContiguousI32) {
  auto ints = make<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}, DType::I32);
  auto view = tensor_as_i32_slice(ints);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::vector<std::int32_t>(view->begin(), view->end()),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(tensor_as_i32_slice(f32({1}, {1})).has_value());
  EXPECT_FALSE(tensor_as_i32_slice(view_of(ints, 0, {3, 2}, {4, 12})).has_value());
  // Nine bytes leave room for two I32 values from byte 1, so the view stays in range and alignment
  // is the one thing wrong with it.
  auto bytes = make<std::uint8_t>(std::vector<std::uint8_t>(9, 0), {9}, DType::U8);
  auto misaligned =
      Tensor::from_parts(arc_clone(bytes.raw().buffer), 1, shape_of({2}), Vec<std::uint64_t>{4}, DType::I32);
  EXPECT_FALSE(tensor_as_i32_slice(misaligned).has_value());
}

// Records as a faulty module might hand them over.
TEST(Tensor, ValidationOfOutsideTensors) {
  struct Case {
    const char* name;
    // Edits the raw record, including the shape and stride arrays it points at. A lambda without
    // captures converts to this function pointer.
    void (*corrupt)(ffi::Tensor&);
    // An empty message marks the record that must pass.
    const char* message;
  };
  // The reach is the offset plus (size - 1) * stride over the axes plus one element. Shape [3, 3]
  // reaches 24 + 8 + 4 = 36 bytes and offset 4 reaches 4 + 12 + 8 + 4 = 28, both past 24. In the
  // count row 2^62 * 8 is 2^65, which wraps to 0 and would look like an empty tensor if it were
  // not checked.
  const Case cases[] = {
      {"valid", [](ffi::Tensor&) {}, ""},
      {"dtype", [](ffi::Tensor& t) { t.dtype = 9; }, "Invalid tensor element type code 9"},
      {"rank", [](ffi::Tensor& t) { t.strides.length = 1; }, "Tensor has 2 axes but 1 strides"},
      {"past end", [](ffi::Tensor& t) { static_cast<std::uint64_t*>(t.shape.data)[0] = 3; },
       "Tensor of shape [3, 3] with strides [12, 4] at offset 0 reaches past the end of its 24-byte buffer"},
      {"offset", [](ffi::Tensor& t) { t.offset = 4; },
       "Tensor of shape [2, 3] with strides [12, 4] at offset 4 reaches past the end of its 24-byte buffer"},
      {"stride overflow", [](ffi::Tensor& t) { static_cast<std::uint64_t*>(t.strides.data)[0] = 1ull << 63; },
       "Tensor of shape [2, 3] with strides [9223372036854775808, 4] at offset 0 reaches past the end of its "
       "24-byte buffer"},
      {"count overflow",
       [](ffi::Tensor& t) {
         static_cast<std::uint64_t*>(t.shape.data)[0] = 1ull << 62;
         static_cast<std::uint64_t*>(t.shape.data)[1] = 8;
       },
       "Tensor shape [4611686018427387904, 8] of F32 is too large: its size does not fit in 64 bits"},
      {"no buffer", [](ffi::Tensor& t) { t.buffer.value = nullptr; }, "Tensor has no buffer"},
  };
  const auto before = ffi_live_allocations();
  for (const Case& c : cases) {
    // A released record has no owner to clean it up, so each round ends with an explicit destroy.
    ffi::Tensor raw = f32({1, 2, 3, 4, 5, 6}, {2, 3}).release();
    // Kept aside because one of the edits sets the pointer to null, and the buffer could not be
    // freed without it.
    const ffi::FfiArc buffer = raw.buffer;
    c.corrupt(raw);
    auto valid = validate_tensor(raw);
    if (*c.message == 0) {
      EXPECT_TRUE(valid.has_value()) << c.name;
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error(), c.message) << c.name;
    }
    // The true buffer and stride count go back before the destroy, or the storage would not be
    // returned properly and the allocation count would differ. Edited sizes, offset and type stay
    // as they are.
    raw.buffer = buffer;
    raw.strides.length = raw.shape.length;
    tensor_destroy(raw);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
  // A zero-sized axis reaches nothing, wherever the offset points.
  auto empty = f32({}, {0, 3});
  ffi::Tensor raw = std::move(empty).release();
  // Far past the end of an empty buffer, yet valid because no element is ever read.
  raw.offset = 1000;
  EXPECT_TRUE(validate_tensor(raw).has_value());
  // Validation merely inspects the record; adopting it takes over ownership, so `adopted` frees it
  // at the end of the test.
  auto adopted = Tensor::adopt_checked(raw);
  EXPECT_TRUE(adopted.has_value());
}

}  // namespace
}  // namespace kestrix
