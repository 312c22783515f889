#include "kestrix/core_types/tensor_views.hpp"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrix/core_types/worker_pool.hpp"
#include "parallel_blocks.hpp"

namespace kestrix {

namespace {

std::string axis_out_of_bounds(std::uint64_t axis, std::uint64_t rank) {
  return fmt::format("Axis {} out of bounds for tensor of rank {}", axis, rank);
}

Tensor make_view(const ffi::Tensor& source, std::uint64_t offset, Vec<std::uint64_t> shape,
                 Vec<std::uint64_t> strides) {
  return Tensor::from_parts(arc_clone(source.buffer), offset, std::move(shape), std::move(strides),
                            tensor_dtype(source));
}

// Output bytes each task of the stacking copy writes, about.
constexpr std::uint64_t kStackChunkBytes = std::uint64_t{1} << 16;
// Blocks at least this long are copied by byte ranges; shorter ones by ranges of rows.
constexpr std::uint64_t kLongBlock = 4096;

// Output = outer rows, each made of one block of `inner` bytes from every source in turn.
struct StackLayout {
  std::vector<const std::uint8_t*> sources;
  std::uint8_t* out;
  std::uint64_t outer;
  std::uint64_t inner;
};

// Copies output bytes [begin, end): long blocks, split anywhere.
void copy_byte_range(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t n = layout.sources.size();
  std::uint64_t block = begin / layout.inner;
  std::uint64_t within = begin % layout.inner;
  std::uint64_t row = block / n;
  std::uint64_t source = block % n;
  for (std::uint64_t position = begin; position < end;) {
    const std::uint64_t length = std::min(layout.inner - within, end - position);
    std::memcpy(layout.out + position, layout.sources[source] + row * layout.inner + within, length);
    position += length;
    within = 0;
    if (++source == n) {
      source = 0;
      ++row;
    }
  }
}

// Copies the output rows [begin, end) for short blocks of a size known at compile time.
// Each source is read in order and its blocks land n blocks apart inside a range small
// enough to stay in cache.
template <std::size_t E>
void copy_rows_fixed(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t n = layout.sources.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* from = layout.sources[i] + begin * E;
    std::uint8_t* to = layout.out + (begin * n + i) * E;
    for (std::uint64_t row = begin; row < end; ++row, from += E, to += n * E) std::memcpy(to, from, E);
  }
}

// The same for a few sources, each block one element: a plain interleave the compiler can
// vectorize.
template <class E, std::size_t N>
void interleave_rows(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  const std::uint8_t* sources[N];
  for (std::size_t i = 0; i < N; ++i) sources[i] = layout.sources[i];
  std::uint8_t* out = layout.out;
  for (std::uint64_t row = begin; row < end; ++row) {
    for (std::size_t i = 0; i < N; ++i) {
      E value;
      std::memcpy(&value, sources[i] + row * sizeof(E), sizeof(E));
      std::memcpy(out + (row * N + i) * sizeof(E), &value, sizeof(E));
    }
  }
}

// Bytes from two or four sources, sixteen rows at a time with SSE2 unpacks (the compiler does
// not vectorize the plain byte interleave); the rows that remain go through the plain loop.
template <std::size_t N>
void interleave_bytes(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  static_assert(N == 2 || N == 4);
  auto load = [&](std::size_t i, std::uint64_t row) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.sources[i] + row));
  };
  auto store = [&](std::uint64_t row, std::size_t part, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(layout.out + row * N + part * 16), value);
  };
  std::uint64_t row = begin;
  for (; row + 16 <= end; row += 16) {
    const __m128i a = load(0, row), b = load(1, row);
    const __m128i ab_low = _mm_unpacklo_epi8(a, b), ab_high = _mm_unpackhi_epi8(a, b);
    if constexpr (N == 2) {
      store(row, 0, ab_low);
      store(row, 1, ab_high);
    } else {
      const __m128i c = load(2, row), d = load(3, row);
      const __m128i cd_low = _mm_unpacklo_epi8(c, d), cd_high = _mm_unpackhi_epi8(c, d);
      store(row, 0, _mm_unpacklo_epi16(ab_low, cd_low));
      store(row, 1, _mm_unpackhi_epi16(ab_low, cd_low));
      store(row, 2, _mm_unpacklo_epi16(ab_high, cd_high));
      store(row, 3, _mm_unpackhi_epi16(ab_high, cd_high));
    }
  }
  if (row < end) interleave_rows<std::uint8_t, N>(layout, row, end);
}

// The same for 4-byte elements, four rows at a time.
template <std::size_t N>
void interleave_words(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  static_assert(N == 2 || N == 4);
  auto load = [&](std::size_t i, std::uint64_t row) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.sources[i] + row * 4));
  };
  auto store = [&](std::uint64_t row, std::size_t part, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(layout.out + row * N * 4 + part * 16), value);
  };
  std::uint64_t row = begin;
  for (; row + 4 <= end; row += 4) {
    const __m128i a = load(0, row), b = load(1, row);
    const __m128i ab_low = _mm_unpacklo_epi32(a, b), ab_high = _mm_unpackhi_epi32(a, b);
    if constexpr (N == 2) {
      store(row, 0, ab_low);
      store(row, 1, ab_high);
    } else {
      const __m128i c = load(2, row), d = load(3, row);
      const __m128i cd_low = _mm_unpacklo_epi32(c, d), cd_high = _mm_unpackhi_epi32(c, d);
      store(row, 0, _mm_unpacklo_epi64(ab_low, cd_low));
      store(row, 1, _mm_unpackhi_epi64(ab_low, cd_low));
      store(row, 2, _mm_unpacklo_epi64(ab_high, cd_high));
      store(row, 3, _mm_unpackhi_epi64(ab_high, cd_high));
    }
  }
  if (row < end) interleave_rows<std::uint32_t, N>(layout, row, end);
}

template <class E>
bool try_interleave(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  if constexpr (sizeof(E) == 4) {
    if (layout.sources.size() == 2) {
      interleave_words<2>(layout, begin, end);
      return true;
    }
    if (layout.sources.size() == 4) {
      interleave_words<4>(layout, begin, end);
      return true;
    }
  }
  if constexpr (sizeof(E) == 1) {
    if (layout.sources.size() == 2) {
      interleave_bytes<2>(layout, begin, end);
      return true;
    }
    if (layout.sources.size() == 4) {
      interleave_bytes<4>(layout, begin, end);
      return true;
    }
  }
  switch (layout.sources.size()) {
    case 2:
      interleave_rows<E, 2>(layout, begin, end);
      return true;
    case 3:
      interleave_rows<E, 3>(layout, begin, end);
      return true;
    case 4:
      interleave_rows<E, 4>(layout, begin, end);
      return true;
    default:
      return false;
  }
}

void copy_rows(const StackLayout& layout, std::uint64_t begin, std::uint64_t end) {
  bool done = false;
  switch (layout.inner) {
    case 1:
      done = try_interleave<std::uint8_t>(layout, begin, end);
      break;
    case 2:
      done = try_interleave<std::uint16_t>(layout, begin, end);
      break;
    case 4:
      done = try_interleave<std::uint32_t>(layout, begin, end);
      break;
    case 8:
      done = try_interleave<std::uint64_t>(layout, begin, end);
      break;
    default:
      break;
  }
  if (done) return;
  switch (layout.inner) {
    case 1:
      return copy_rows_fixed<1>(layout, begin, end);
    case 2:
      return copy_rows_fixed<2>(layout, begin, end);
    case 4:
      return copy_rows_fixed<4>(layout, begin, end);
    case 8:
      return copy_rows_fixed<8>(layout, begin, end);
    case 16:
      return copy_rows_fixed<16>(layout, begin, end);
    default:
      break;
  }
  const std::uint64_t n = layout.sources.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t row = begin; row < end; ++row) {
      std::memcpy(layout.out + (row * n + i) * layout.inner, layout.sources[i] + row * layout.inner,
                  layout.inner);
    }
  }
}

// Splits the output into ranges and gives each range to one task, so that no two tasks
// write the same cache lines.
void copy_stack(const StackLayout& layout) {
  const std::uint64_t n = layout.sources.size();
  const std::uint64_t total = layout.outer * n * layout.inner;
  // Long blocks, or a single row to share out (stacking on the first axis: one block of every
  // source after another), are split by output byte ranges.
  if (layout.inner >= kLongBlock || layout.outer == 1) {
    const std::uint64_t chunks = (total + kStackChunkBytes - 1) / kStackChunkBytes;
    // A chunk at a time, however many chunks a range holds: the C library copies a block as large
    // as a core's second-level cache (1 MiB on AMD) or larger another way, about a fifth slower.
    auto body = [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t chunk = begin; chunk != end; ++chunk) {
        copy_byte_range(layout, chunk * kStackChunkBytes, std::min(total, (chunk + 1) * kStackChunkBytes));
      }
    };
    if (chunks <= 1) return body(0, chunks);
    parallel_for(chunks, 1, body);
    return;
  }
  const std::uint64_t rows_per_chunk = std::max<std::uint64_t>(1, kStackChunkBytes / (n * layout.inner));
  auto body = [&](std::uint64_t begin, std::uint64_t end) { copy_rows(layout, begin, end); };
  if (layout.outer <= rows_per_chunk) return body(0, layout.outer);
  parallel_for(layout.outer, rows_per_chunk, body);
}

}  // namespace

Tensor tensor_share(const ffi::Tensor& tensor) {
  // Built in place rather than through make_view: taps and lookups copy every tensor they pass,
  // and each extra hand-over of the shape and strides costs a call through their tables. The lists
  // are made before the buffer is shared again, so that running out of memory leaves no holder.
  auto shape = Vec<std::uint64_t>::copy_of(tensor_shape(tensor));
  auto strides = Vec<std::uint64_t>::copy_of(tensor_strides(tensor));
  return Tensor::from_parts(arc_clone(tensor.buffer), tensor.offset, std::move(shape), std::move(strides),
                            tensor_dtype(tensor));
}

std::expected<Tensor, std::string> tensor_slice_axis(const ffi::Tensor& tensor, std::uint64_t axis,
                                                     std::uint64_t start, std::uint64_t end,
                                                     std::uint64_t step) {
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  if (axis >= shape.size()) return std::unexpected(axis_out_of_bounds(axis, shape.size()));
  const std::uint64_t length = shape[axis];
  const std::uint64_t clamped_end = std::min(end, length);
  if (start > clamped_end) {
    return std::unexpected(
        fmt::format("Slice start {} > end {} for axis {} of length {}", start, clamped_end, axis, length));
  }
  if (step == 0) step = 1;
  const std::uint64_t span = clamped_end - start;
  const std::uint64_t new_length = span / step + (span % step != 0 ? 1 : 0);
  auto new_shape = Vec<std::uint64_t>::copy_of(shape);
  auto new_strides = Vec<std::uint64_t>::copy_of(strides);
  new_shape[axis] = new_length;
  new_strides[axis] = strides[axis] * step;
  return make_view(tensor, start * strides[axis] + tensor.offset, std::move(new_shape),
                   std::move(new_strides));
}

std::expected<Tensor, std::string> tensor_select(const ffi::Tensor& tensor, std::uint64_t axis,
                                                 std::uint64_t index) {
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  if (axis >= shape.size()) return std::unexpected(axis_out_of_bounds(axis, shape.size()));
  if (index >= shape[axis]) {
    return std::unexpected(
        fmt::format("Index {} out of bounds for axis {} of length {}", index, axis, shape[axis]));
  }
  auto new_shape = Vec<std::uint64_t>::with_capacity(shape.size() - 1);
  auto new_strides = Vec<std::uint64_t>::with_capacity(shape.size() - 1);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i == axis) continue;
    new_shape.push_back(shape[i]);
    new_strides.push_back(strides[i]);
  }
  return make_view(tensor, index * strides[axis] + tensor.offset, std::move(new_shape),
                   std::move(new_strides));
}

std::expected<Tensor, std::string> tensor_select_borrowed(const ffi::Tensor& tensor, std::uint64_t axis,
                                                          std::uint64_t index) {
  const auto shape = tensor_shape(tensor);
  if (axis != 0 || shape.empty() || index >= shape[0]) return tensor_select(tensor, axis, index);
  const auto strides = tensor_strides(tensor);
  ffi::Tensor raw{};
  raw.buffer = buffer_borrowable(tensor.buffer) ? borrow_buffer(tensor.buffer) : arc_clone(tensor.buffer);
  raw.offset = index * strides[0] + tensor.offset;
  raw.shape = borrow_sizes(shape.subspan(1));
  raw.strides = borrow_sizes(strides.subspan(1));
  raw.dtype = tensor.dtype;
  return Tensor::adopt(raw);
}

std::expected<Tensor, std::string> tensor_transpose(const ffi::Tensor& tensor, std::int64_t a,
                                                    std::int64_t b) {
  const auto rank = static_cast<std::int64_t>(tensor.shape.length);
  const std::int64_t first = a < 0 ? a + rank : a;
  const std::int64_t second = b < 0 ? b + rank : b;
  if (first < 0 || first >= rank || second < 0 || second >= rank) {
    return std::unexpected(
        fmt::format("Transpose dimensions ({}, {}) out of bounds for tensor of rank {}", a, b, rank));
  }
  auto new_shape = Vec<std::uint64_t>::copy_of(tensor_shape(tensor));
  auto new_strides = Vec<std::uint64_t>::copy_of(tensor_strides(tensor));
  std::swap(new_shape[first], new_shape[second]);
  std::swap(new_strides[first], new_strides[second]);
  return make_view(tensor, tensor.offset, std::move(new_shape), std::move(new_strides));
}

std::optional<const std::uint8_t*> stack_source(const ffi::Tensor& tensor) noexcept {
  if (tensor_is_readable_in_place(tensor) && tensor_byte_size(tensor) != 0) {
    return tensor_buffer(tensor).data() + tensor.offset;
  }
  if (!tensor_fits_buffer(tensor)) return std::nullopt;
  return nullptr;
}

std::expected<Tensor, std::string> tensor_stack(std::span<const ffi::Tensor* const> tensors,
                                                std::uint64_t axis) {
  if (tensors.empty()) return std::unexpected(std::string("Cannot stack empty list of tensors"));
  const ffi::Tensor& first = *tensors[0];
  const auto shape = tensor_shape(first);
  const DType dtype = tensor_dtype(first);
  const auto mismatched = first_failing(tensors.size(), [&](std::uint64_t i) {
    const auto other = tensor_shape(*tensors[i]);
    return tensor_dtype(*tensors[i]) != dtype ||
           !std::equal(shape.begin(), shape.end(), other.begin(), other.end());
  });
  if (mismatched) {
    return std::unexpected(std::string("All tensors in stack must have identical shape and dtype"));
  }
  // Tensors read in place need no further check; the others are checked and copied below.
  std::vector<const std::uint8_t*> in_place(tensors.size(), nullptr);
  const auto unfit = first_failing(tensors.size(), [&](std::uint64_t i) {
    const auto source = stack_source(*tensors[i]);
    if (!source) return true;
    in_place[i] = *source;
    return false;
  });
  if (unfit) {
    return std::unexpected(fmt::format("Tensor {} in stack reaches past the end of its buffer", *unfit));
  }
  const std::uint64_t n = tensors.size();
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(axis, shape.size()));
  auto new_shape = Vec<std::uint64_t>::with_capacity(shape.size() + 1);
  new_shape.append(shape.first(k));
  new_shape.push_back(n);
  new_shape.append(shape.subspan(k));
  const auto byte_size = checked_byte_size(new_shape.span(), dtype);
  if (!byte_size) {
    return std::unexpected(fmt::format("Stacked shape {} is too large: its byte size does not fit in 64 bits",
                                       format_shape(new_shape.span())));
  }
  auto strides = row_major_strides(new_shape.span(), dtype);
  // Every byte of the result is written below, so the buffer needs no zero fill.
  auto bytes = Vec<std::uint8_t>::uninitialized(*byte_size);
  if (*byte_size != 0) {
    StackLayout layout{
        {}, bytes.data(), element_count(shape.first(k)), element_count(shape.subspan(k)) * dtype_size(dtype)};
    std::vector<Vec<std::uint8_t>> copies;
    layout.sources = std::move(in_place);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (layout.sources[i] != nullptr) continue;
      copies.push_back(tensor_to_contiguous(*tensors[i]));
      layout.sources[i] = copies.back().data();
    }
    copy_stack(layout);
  }
  return Tensor::from_parts(share_bytes(std::move(bytes)), 0, std::move(new_shape), std::move(strides),
                            dtype);
}

std::expected<Tensor, std::string> tensor_stack(std::span<const Tensor> tensors, std::uint64_t axis) {
  std::vector<const ffi::Tensor*> records;
  records.reserve(tensors.size());
  for (const Tensor& tensor : tensors) records.push_back(&tensor.raw());
  return tensor_stack(std::span<const ffi::Tensor* const>(records), axis);
}

}  // namespace kestrix
