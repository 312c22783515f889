/*
 * Checks the operations that make views (slice, select, transpose, share) and the stacking of
 * tensors. A view is a new record over the same buffer, so it is judged by its offset, shape and
 * strides, by the values read through it and by the buffer's reference count. Stacking instead
 * copies its sources into one contiguous result with an extra axis, and is tried from a few
 * literals up to sizes meant for the parallel and vector paths. Exact error texts also settle
 * which check comes first when several would fail.
 */
#include "kestrix/core_types/tensor_views.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "tensor_test_support.hpp"

namespace kestrix {
namespace {

using testing::f32;
using testing::make;
using testing::to_vector;
using testing::values_of;
using testing::view_of;

using U64s = std::vector<std::uint64_t>;

TEST(TensorViews, ViewFailures) {
  auto five = f32({0, 1, 2, 3, 4}, {5});
  auto scalar = f32({7}, {});
  auto matrix = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  struct Case {
    const char* name;
    std::expected<Tensor, std::string> result;
    const char* message;
  };
  // The end is cut to the axis length before it is compared with the start, which is why an end of
  // 100 is reported as 5. An index equal to the length is already out of bounds. Negative
  // transpose axes count from the back, so -3 at rank 2 lies one before the first axis.
  Case cases[] = {
      {"slice start", tensor_slice_axis(five, 0, 6, 100, 1), "Slice start 6 > end 5 for axis 0 of length 5"},
      {"slice axis", tensor_slice_axis(five, 1, 0, 1, 1), "Axis 1 out of bounds for tensor of rank 1"},
      {"slice rank 0", tensor_slice_axis(scalar, 0, 0, 1, 1), "Axis 0 out of bounds for tensor of rank 0"},
      {"select rank 0", tensor_select(scalar, 0, 0), "Axis 0 out of bounds for tensor of rank 0"},
      {"select index", tensor_select(f32({1, 2, 3}, {3}), 0, 3),
       "Index 3 out of bounds for axis 0 of length 3"},
      {"select axis 1", tensor_select(matrix, 1, 5), "Index 5 out of bounds for axis 1 of length 3"},
      {"transpose high", tensor_transpose(matrix, 2, 0),
       "Transpose dimensions (2, 0) out of bounds for tensor of rank 2"},
      {"transpose low", tensor_transpose(matrix, -3, 0),
       "Transpose dimensions (-3, 0) out of bounds for tensor of rank 2"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.message) << c.name;
  }
}

TEST(TensorViews, Slices) {
  auto five = f32({0, 1, 2, 3, 4}, {5});
  struct Case {
    std::uint64_t start, end, step;
    std::vector<float> values;
    std::uint64_t stride;
  };
  // A slice has (end - start) / step elements, rounded up: 1 to 5 by 3 gives two, the values 1 and
  // 4. An end past the axis is cut to its length, a start equal to the length gives an empty view,
  // and a step of 0 acts as 1.
  const Case cases[] = {
      {1, 100, 2, {1, 3}, 8},  {5, 100, 1, {}, 4},    {2, 2, 1, {}, 4},
      {0, 3, 0, {0, 1, 2}, 4}, {1, 5, 3, {1, 4}, 12},
  };
  for (const Case& c : cases) {
    auto view = tensor_slice_axis(five, 0, c.start, c.end, c.step).value();
    EXPECT_EQ(view.shape()[0], c.values.size()) << c.start << ":" << c.end << ":" << c.step;
    // The stride is the step times 4 bytes, even when the view is empty.
    EXPECT_EQ(view.strides()[0], c.stride);
    // For the slice that starts at 5 this is 20, exactly the end of the buffer, which is harmless
    // as nothing is read there.
    EXPECT_EQ(view.offset(), c.start * 4);
    EXPECT_EQ(tensor_to_f32_vec(view), c.values);
    EXPECT_EQ(view.raw().buffer.value, five.raw().buffer.value) << "views share the buffer";
  }
  // Each view ends with its round of the loop and drops its reference, so `five` is again the only
  // holder.
  EXPECT_EQ(arc_strong_count(five.raw().buffer), 1u);
}

TEST(TensorViews, SliceKeepingAStretchedUnitAxisIsNotContiguousButReadsRight) {
  auto matrix = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // The step of 5 multiplies the row stride to 12 * 5 = 60 although a single row is kept.
  auto row = tensor_slice_axis(matrix, 0, 1, 2, 5).value();
  EXPECT_EQ(to_vector(row.shape()), (U64s{1, 3}));
  EXPECT_EQ(to_vector(row.strides()), (U64s{60, 4}));
  // Contiguity compares the strides themselves and makes no exception for an axis of size 1, so
  // code that needs contiguous input may copy here without strict need.
  EXPECT_FALSE(tensor_is_contiguous(row));
  EXPECT_EQ(tensor_to_f32_vec(row), (std::vector<float>{4, 5, 6}));
}

TEST(TensorViews, ShareKeepsTheViewAndTheBuffer) {
  auto matrix = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // Bytes 8 and 20 of the matrix, the values 3 and 6.
  auto column = view_of(matrix, 8, {2}, {12});
  {
    Tensor shared = tensor_share(column);
    EXPECT_EQ(shared.offset(), 8u);
    EXPECT_EQ(to_vector(shared.shape()), U64s{2});
    EXPECT_EQ(to_vector(shared.strides()), U64s{12});
    EXPECT_NE(shared.shape().data(), column.shape().data());  // its own shape and strides
    EXPECT_EQ(tensor_buffer(shared).data(), tensor_buffer(matrix).data());
    EXPECT_EQ(tensor_to_f32_vec(shared), (std::vector<float>{3, 6}));
    // The three holders are `matrix`, `column` and `shared`; the last is released when the block
    // closes.
    EXPECT_EQ(arc_strong_count(matrix.raw().buffer), 3u);
  }
  EXPECT_EQ(arc_strong_count(matrix.raw().buffer), 2u);
}

TEST(TensorViews, SelectAndTranspose) {
  auto matrix = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // Selecting drops the axis: column 2 becomes a rank 1 view at byte 8 with a stride of 12.
  auto column = tensor_select(matrix, 1, 2).value();
  EXPECT_EQ(to_vector(column.shape()), U64s{2});
  EXPECT_EQ(tensor_to_f32_vec(column), (std::vector<float>{3, 6}));
  // A view of a view adds up the offsets, 8 + 12 = 20, where the 6 lies.
  auto element = tensor_select(column, 0, 1).value();
  EXPECT_EQ(element.rank(), 0u);
  EXPECT_EQ(tensor_to_f32_vec(element), std::vector<float>{6});

  // Axis -1 is the last one, so this swaps axes 1 and 0.
  auto transposed = tensor_transpose(matrix, -1, 0).value();
  EXPECT_EQ(to_vector(transposed.shape()), (U64s{3, 2}));
  EXPECT_EQ(to_vector(transposed.strides()), (U64s{4, 12}));
  EXPECT_EQ(tensor_to_f32_vec(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Swapping an axis with itself is no error and gives a further view with the same strides.
  auto same = tensor_transpose(matrix, 1, 1).value();
  EXPECT_EQ(to_vector(same.strides()), (U64s{12, 4}));
  // Held by `matrix`, `column`, `element`, `transposed` and `same`.
  EXPECT_EQ(arc_strong_count(matrix.raw().buffer), 5u);
}

TEST(TensorStack, SmallCases) {
  std::vector<Tensor> pairs;
  pairs.push_back(f32({1, 2}, {2}));
  pairs.push_back(f32({3, 4}, {2}));
  pairs.push_back(f32({5, 6}, {2}));
  struct Case {
    std::uint64_t axis;
    U64s shape;
    std::vector<float> values;
  };
  // Axis 0 puts the sources one after another, and axis 1 takes one value from each in turn. An
  // axis past the rank is cut to the rank, so 7 acts as 1 for these vectors.
  const Case cases[] = {
      {0, {3, 2}, {1, 2, 3, 4, 5, 6}}, {1, {2, 3}, {1, 3, 5, 2, 4, 6}}, {7, {2, 3}, {1, 3, 5, 2, 4, 6}}};
  for (const Case& c : cases) {
    auto stacked = tensor_stack(pairs, c.axis).value();
    EXPECT_EQ(to_vector(stacked.shape()), c.shape) << c.axis;
    EXPECT_TRUE(tensor_is_contiguous(stacked));
    EXPECT_EQ(stacked.offset(), 0u);
    EXPECT_EQ(tensor_to_f32_vec(stacked), c.values) << c.axis;
  }
  // Rank 0 tensors gain their first axis, so two of them form a vector of length 2.
  std::vector<Tensor> scalars;
  scalars.push_back(f32({1}, {}));
  scalars.push_back(f32({2}, {}));
  auto vector = tensor_stack(scalars, 0).value();
  EXPECT_EQ(to_vector(vector.shape()), U64s{2});
  EXPECT_EQ(tensor_to_f32_vec(vector), (std::vector<float>{1, 2}));
}

TEST(TensorStack, Failures) {
  std::vector<Tensor> none;
  EXPECT_EQ(tensor_stack(none, 0).error(), "Cannot stack empty list of tensors");
  // Both hold six values, so comparing element counts would not be enough to tell them apart.
  std::vector<Tensor> shapes;
  shapes.push_back(f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  shapes.push_back(f32({1, 2, 3, 4, 5, 6}, {3, 2}));
  EXPECT_EQ(tensor_stack(shapes, 0).error(), "All tensors in stack must have identical shape and dtype");
  std::vector<Tensor> dtypes;
  dtypes.push_back(f32({1, 2}, {2}));
  dtypes.push_back(make<std::int32_t>({1, 2}, {2}, DType::I32));
  EXPECT_EQ(tensor_stack(dtypes, 0).error(), "All tensors in stack must have identical shape and dtype");
  std::vector<Tensor> ranks;
  ranks.push_back(f32({1, 2}, {2}));
  ranks.push_back(f32({1, 2}, {1, 2}));
  EXPECT_EQ(tensor_stack(ranks, 0).error(), "All tensors in stack must have identical shape and dtype");
  // A view that overruns its buffer (only a faulty module could hand one over).
  std::vector<Tensor> overrun;
  overrun.push_back(f32({1, 2}, {2}));
  auto base = f32({1, 2}, {2});
  // The second element would fill bytes 8 to 11 of an 8-byte buffer.
  overrun.push_back(view_of(base, 4, {2}, {4}));
  // Counted after the sources exist, so a difference would come from storage that the failed stack
  // kept.
  const auto before = ffi_live_allocations();
  EXPECT_EQ(tensor_stack(overrun, 0).error(), "Tensor 1 in stack reaches past the end of its buffer");
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(TensorStack, LongListsReportTheFirstFailureInIndexOrder) {
  // Long enough that the checks are spread over the pool; the first failure still wins.
  auto base = f32({1, 2}, {2});
  // Builds 20000 tensors that share one buffer, with `make_bad` supplying those at the listed
  // indices.
  auto list_with = [&](std::initializer_list<std::size_t> bad, auto make_bad) {
    std::vector<Tensor> tensors;
    for (std::size_t i = 0; i < 20000; ++i) {
      const bool is_bad = std::find(bad.begin(), bad.end(), i) != bad.end();
      tensors.push_back(is_bad ? make_bad() : tensor_share(base.raw()));
    }
    return tensors;
  };
  auto overrun = [&] { return view_of(base, 4, {2}, {4}); };
  auto reshaped = [] { return f32({1, 2}, {1, 2}); };
  // The bad indices are given out of order, and the lowest has to be reported whichever piece of
  // the work finishes first.
  EXPECT_EQ(tensor_stack(list_with({17000, 6001, 9000}, overrun), 0).error(),
            "Tensor 6001 in stack reaches past the end of its buffer");
  // Every shape is compared before any buffer is checked.
  auto both = list_with({3}, overrun);
  // Tensor 3 overruns and tensor 19999 has another shape. The shape error wins despite its later
  // index.
  both[19999] = reshaped();
  EXPECT_EQ(tensor_stack(both, 0).error(), "All tensors in stack must have identical shape and dtype");
  // A long list of short blocks is copied in parallel pieces; every block lands in its place.
  std::vector<Tensor> rows;
  // Row i holds i and -i, both exact in a float, so a misplaced block can be recognised by its
  // values.
  for (std::size_t i = 0; i < 20000; ++i) rows.push_back(f32({float(i), -float(i)}, {2}));
  const auto stacked = tensor_to_f32_vec(tensor_stack(rows, 0).value());
  ASSERT_EQ(stacked.size(), 40000u);
  for (std::size_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(stacked[2 * i], float(i)) << i;
    ASSERT_EQ(stacked[2 * i + 1], -float(i)) << i;
  }
}

TEST(TensorStack, ViewsAndEveryAxisOfLargerTensors) {
  // [H, W] tensors, one a transposed view, stacked on every axis; checked element by element.
  const std::uint64_t h = 67, w = 45, n = 5;
  std::vector<Tensor> sources;
  std::vector<std::vector<std::uint16_t>> data(n);
  Tensor transposed_base = f32({}, {0});
  for (std::uint64_t i = 0; i < n; ++i) {
    data[i].resize(h * w);
    // The largest value is 4 * 10000 + 3014 = 43014, which fits in 16 unsigned bits. It is stored
    // under I16 and read back unsigned, which works because stacking moves bytes without
    // converting them.
    for (std::uint64_t e = 0; e < h * w; ++e) data[i][e] = static_cast<std::uint16_t>(i * 10000 + e);
    if (i == 2) {
      // Same values through a transposed view of the [W, H] layout.
      std::vector<std::uint16_t> flipped(h * w);
      for (std::uint64_t r = 0; r < h; ++r) {
        for (std::uint64_t c = 0; c < w; ++c) flipped[c * h + r] = data[i][r * w + c];
      }
      transposed_base = make(flipped, {w, h}, DType::I16);
      // In the [W, H] layout the next row is one element away, 2 bytes, and the next column is h
      // elements away.
      sources.push_back(view_of(transposed_base, 0, {h, w}, {2, h * 2}));
    } else {
      sources.push_back(make(data[i], {h, w}, DType::I16));
    }
  }
  for (std::uint64_t axis = 0; axis <= 2; ++axis) {
    auto stacked = tensor_stack(sources, axis).value();
    const auto out = values_of<std::uint16_t>(stacked);
    ASSERT_EQ(out.size(), n * h * w);
    bool all_match = true;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t r = 0; r < h; ++r) {
        for (std::uint64_t c = 0; c < w; ++c) {
          // The result is [n, h, w], [h, n, w] or [h, w, n]. For i = 1, r = 2, c = 3 the indices
          // are (67 + 2) * 45 + 3 = 3108, (10 + 1) * 45 + 3 = 498 and (90 + 3) * 5 + 1 = 466.
          const std::uint64_t index = axis == 0   ? (i * h + r) * w + c
                                      : axis == 1 ? (r * n + i) * w + c
                                                  : (r * w + c) * n + i;
          all_match &= out[index] == data[i][r * w + c];
        }
      }
    }
    EXPECT_TRUE(all_match) << "axis " << axis;
  }
}

TEST(TensorStack, LargeStacksUseTheWholeOutputRange) {
  // Large enough for the parallel copy on both the long-block and the short-block paths; the odd
  // count leaves rows after the vector loops of the byte interleave.
  const std::uint64_t count = (1 << 18) + 7;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    std::vector<Tensor> sources;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> values(count);
      // The bytes count up and wrap at 256. Starts of 0, 37, 74, 111 and 148 make the sources
      // differ at every position, so swapped sources are caught.
      std::iota(values.begin(), values.end(), static_cast<std::uint8_t>(i * 37));
      sources.push_back(make(values, {count}, DType::U8));
    }
    auto first = tensor_stack(sources, 0).value();
    auto last = tensor_stack(sources, 1).value();
    const auto by_rows = values_of<std::uint8_t>(first);
    const auto interleaved = values_of<std::uint8_t>(last);
    bool all_match = true;
    for (std::uint64_t e = 0; e < count; ++e) {
      for (std::uint64_t i = 0; i < n; ++i) {
        // The cast wraps the sum at 256 just as the counting did.
        const auto expected = static_cast<std::uint8_t>(e + i * 37);
        all_match &= by_rows[i * count + e] == expected && interleaved[e * n + i] == expected;
      }
    }
    EXPECT_TRUE(all_match) << n << " sources";
  }
}

TEST(TensorStack, FourByteElementsInterleaveAlongTheLastAxis) {
  // The vector loops for two and four sources, with rows left over after them.
  const std::uint64_t count = 1003;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    std::vector<Tensor> sources;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::vector<std::uint32_t> values(count);
      // Sources start 100000 apart and hold 1003 values each, so their ranges never meet and each
      // value names both its source and its row.
      std::iota(values.begin(), values.end(), static_cast<std::uint32_t>(i * 100000));
      sources.push_back(make(values, {count}, DType::U32));
    }
    const auto interleaved = values_of<std::uint32_t>(tensor_stack(sources, 1).value());
    bool all_match = true;
    for (std::uint64_t e = 0; e < count; ++e) {
      for (std::uint64_t i = 0; i < n; ++i) all_match &= interleaved[e * n + i] == e + i * 100000;
    }
    EXPECT_TRUE(all_match) << n << " sources";
  }
}

TEST(TensorStack, EmptyTensorsStackIntoAnEmptyBuffer) {
  std::vector<Tensor> empties;
  empties.push_back(f32({}, {0, 3}));
  empties.push_back(f32({}, {0, 3}));
  // The new axis of size 2 goes between the old ones, and the axis of size 0 keeps the element
  // count at 0.
  auto stacked = tensor_stack(empties, 1).value();
  EXPECT_EQ(to_vector(stacked.shape()), (U64s{0, 2, 3}));
  EXPECT_TRUE(tensor_buffer(stacked).empty());
}

}  // namespace
}  // namespace kestrix
