/*
 * Builds, checks and copies tensors, which are views over a shared byte buffer with a shape, a
 * byte offset and strides counted in bytes. Raw records are checked by validate_tensor before they
 * are wrapped, while the functions that build from values check sizes and then lay out row-major
 * strides. Readers ask for row-major bytes and get the buffer itself when the view is contiguous
 * and inside it, or else a fresh copy. That copy takes a tiled path for views that fit their
 * buffer and an element-by-element path for those that do not.
 */
#include "kestrix/core_types/tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "element_types.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/core_types/worker_pool.hpp"

namespace kestrix {

namespace {

// Indexed by element type code in the same order as kDTypeNames, so the two tables must change
// together: code 3 is I32 with 4 bytes.
constexpr std::uint64_t kDTypeSizes[ffi::FFI_DTYPE_COUNT] = {1, 1, 2, 4, 8, 4, 8, 4, 8};
constexpr std::string_view kDTypeNames[ffi::FFI_DTYPE_COUNT] = {"U8",  "I8",  "I16", "I32", "I64",
                                                                "U32", "U64", "F32", "F64"};

// Copies above this size run on the worker pool.
constexpr std::uint64_t kParallelCopyBytes = std::uint64_t{1} << 22;
// Rows of a strided two-axis copy that one task copies.
constexpr std::uint64_t kRowTile = 128;

// The buffer's value is read as a list of bytes, so its length is a byte count. Callers that use
// the result without a test need a tensor whose buffer is not null.
const ffi::FfiVec* buffer_vec(const ffi::Tensor& tensor) noexcept {
  return static_cast<const ffi::FfiVec*>(tensor.buffer.value);
}

// True means overflow, and out then holds a wrapped number, so the result must be tested before
// out is used.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return __builtin_add_overflow(a, b, &out);
}
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return __builtin_mul_overflow(a, b, &out);
}

// One past the last byte that any element of the view reaches, or none on overflow.
// Only meaningful for a view with at least one element.
std::optional<std::uint64_t> reach_end(const ffi::Tensor& tensor) noexcept {
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  // Adds up the position of the last element on every axis. Shape [2, 3] of I32 with strides [12,
  // 4] at offset 8 gives 8 + 1 * 12 + 2 * 4 = 28, and the element's own 4 bytes make the end 32.
  std::uint64_t end = tensor.offset;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    std::uint64_t span = 0;
    // A zero axis would wrap shape[axis] - 1 to the largest number, which is why callers settle
    // empty views first.
    if (mul_overflows(shape[axis] - 1, strides[axis], span) || add_overflows(end, span, end))
      return std::nullopt;
  }
  if (add_overflows(end, dtype_size(tensor_dtype(tensor)), end)) return std::nullopt;
  return end;
}

template <std::size_t N>
inline void copy_element(std::uint8_t* out, const std::uint8_t* in) noexcept {
  // memcpy asks for no alignment, so views that start at an odd offset can be copied too.
  std::memcpy(out, in, N);
}

// Copies a two-axis strided block [rows, cols] into row-major order, in square tiles so
// that both the reads and the writes stay within a few cache lines (a transposed view reads
// down columns).
template <std::size_t N>
void copy_2d(std::uint8_t* out, const std::uint8_t* in, std::uint64_t row_begin, std::uint64_t row_end,
             std::uint64_t cols, std::uint64_t row_stride, std::uint64_t col_stride) noexcept {
  // The elements of a row already lie side by side, so each row is one run and needs no tile.
  if (col_stride == N) {
    for (std::uint64_t r = row_begin; r < row_end; ++r) {
      std::memcpy(out + r * cols * N, in + r * row_stride, cols * N);
    }
    return;
  }
  // Square tiles pass through a small buffer: each tile column is read as one short
  // contiguous run (a transposed view reads down columns) and each tile row is written as
  // one, so every cache line moves whole even when power-of-two strides alias in the cache.
  constexpr std::uint64_t kTile = N == 8 ? 32 : 64;
  // On the stack of the thread that copies: at most 64 * 64 * 4 bytes, which is 16 KiB, and 8 KiB
  // for 8-byte elements.
  alignas(64) std::uint8_t tile[kTile * kTile * N];
  for (std::uint64_t r0 = row_begin; r0 < row_end; r0 += kTile) {
    const std::uint64_t tile_rows = std::min(kTile, row_end - r0);
    for (std::uint64_t c0 = 0; c0 < cols; c0 += kTile) {
      // The last tile may be narrower: 100 columns of 4-byte elements are copied as 64 and then
      // 36. Rows in the tile buffer stay kTile elements apart all the same.
      const std::uint64_t tile_cols = std::min(kTile, cols - c0);
      for (std::uint64_t c = 0; c < tile_cols; ++c) {
        const std::uint8_t* column = in + (c0 + c) * col_stride + r0 * row_stride;
        for (std::uint64_t r = 0; r < tile_rows; ++r) {
          copy_element<N>(tile + (r * kTile + c) * N, column + r * row_stride);
        }
      }
      for (std::uint64_t r = 0; r < tile_rows; ++r) {
        // Output rows are counted from the start of the plane and not from row_begin, so tasks
        // that share a plane write separate parts of out.
        std::memcpy(out + ((r0 + r) * cols + c0) * N, tile + r * kTile * N, tile_cols * N);
      }
    }
  }
}

// May throw what the worker pool throws (std::bad_alloc) for a copy large enough to run on it.
template <std::size_t N>
void copy_view_fitting(std::uint8_t* out, const ffi::Tensor& tensor) {
  // No bounds are checked from here on. tensor_to_contiguous comes here only with a byte size
  // above 0 and after tensor_fits_buffer has accepted the view.
  const std::uint8_t* base = static_cast<const std::uint8_t*>(buffer_vec(tensor)->data) + tensor.offset;
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  const std::size_t rank = shape.size();
  // A tensor without axes holds exactly one element, and the code below needs a last axis.
  if (rank == 0) {
    copy_element<N>(out, base);
    return;
  }
  // The last two axes form the plane copied in tiles; the axes before them are walked.
  const std::uint64_t cols = shape[rank - 1];
  const std::uint64_t col_stride = strides[rank - 1];
  // A view with one axis is treated as a single row; its row stride of 0 has no effect because
  // only row 0 exists.
  const std::uint64_t rows = rank >= 2 ? shape[rank - 2] : 1;
  const std::uint64_t row_stride = rank >= 2 ? strides[rank - 2] : 0;
  const std::size_t outer_rank = rank >= 2 ? rank - 2 : 0;
  std::uint64_t planes = 1;
  for (std::size_t axis = 0; axis < outer_rank; ++axis) planes *= shape[axis];
  const std::uint64_t plane_bytes = rows * cols * N;
  // Rounded up so that a partial last tile counts: 300 rows make 3 tiles, of 128, 128 and 44 rows.
  const std::uint64_t row_tiles = (rows + kRowTile - 1) / kRowTile;

  // Splits a plane number into one index per outer axis, the last axis changing fastest. With
  // outer sizes [2, 3], plane 4 gives 4 % 3 = 1 and then 4 / 3 = 1, so the index is [1, 1].
  auto plane_source = [&](std::uint64_t plane) {
    std::uint64_t position = 0;
    for (std::size_t axis = outer_rank; axis-- > 0;) {
      position += (plane % shape[axis]) * strides[axis];
      plane /= shape[axis];
    }
    return base + position;
  };
  auto copy_tiles = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t item = begin; item < end; ++item) {
      // Items number the row tiles of all planes in one sequence. With 3 tiles per plane, item 7
      // is tile 1 of plane 2 and starts at row 128.
      const std::uint64_t plane = item / row_tiles;
      const std::uint64_t row_begin = (item % row_tiles) * kRowTile;
      copy_2d<N>(out + plane * plane_bytes, plane_source(plane), row_begin,
                 std::min(rows, row_begin + kRowTile), cols, row_stride, col_stride);
    }
  };
  const std::uint64_t items = planes * row_tiles;
  // Less than 4 MiB is copied on the calling thread, without the pool.
  if (planes * plane_bytes < kParallelCopyBytes) {
    copy_tiles(0, items);
    return;
  }
  // Each item writes only its own rows of out, so the items may run in any order and at the same
  // time.
  parallel_for(items, 1, copy_tiles);
}

// The walk for a view that may reach past its buffer: every element is checked and the
// ones outside are left out.
void copy_view_checked(Vec<std::uint8_t>& out, const ffi::Tensor& tensor) {
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  const std::uint64_t size = dtype_size(tensor_dtype(tensor));
  const ffi::FfiVec* buffer = buffer_vec(tensor);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer->data);
  // One counter per axis, all starting at 0; for a tensor without axes the list is empty and the
  // loop below runs once.
  std::vector<std::uint64_t> index(shape.size(), 0);
  const std::uint64_t count = element_count(shape);
  for (std::uint64_t n = 0; n < count; ++n) {
    std::uint64_t position = tensor.offset;
    bool overflow = false;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      std::uint64_t step = 0;
      overflow |= mul_overflows(index[axis], strides[axis], step) || add_overflows(position, step, position);
    }
    std::uint64_t end = 0;
    // The end is one past the element's last byte, so an element that ends exactly at the buffer's
    // length is still copied. One that is left out leaves no gap: the result is shorter and later
    // elements move up.
    if (!overflow && !add_overflows(position, size, end) && end <= buffer->length) {
      out.append(std::span<const std::uint8_t>(bytes + position, size));
    }
    // Steps to the next element in row-major order, carrying to the left: in shape [2, 3], index
    // [0, 2] becomes [1, 0].
    for (std::size_t axis = shape.size(); axis-- > 0;) {
      if (++index[axis] < shape[axis]) break;
      index[axis] = 0;
    }
  }
}

}  // namespace

// Codes outside the table come only from unvalidated outside records: size 0, reads nothing.
std::uint64_t dtype_size(DType dtype) noexcept {
  const auto code = static_cast<std::uint8_t>(dtype);
  return is_dtype_code(code) ? kDTypeSizes[code] : 0;
}

std::string_view dtype_name(DType dtype) noexcept {
  const auto code = static_cast<std::uint8_t>(dtype);
  return is_dtype_code(code) ? kDTypeNames[code] : "Unknown";
}

// Takes the record over in either case: one that is refused is destroyed here, so the caller must
// not release it again.
std::expected<Tensor, std::string> Tensor::adopt_checked(ffi::Tensor raw) {
  if (auto valid = validate_tensor(raw); !valid) {
    tensor_destroy(raw);
    return std::unexpected(std::move(valid.error()));
  }
  return Tensor(raw);
}

// Checks nothing and adds no reference: the tensor takes over the caller's reference to the buffer
// as well as both lists. Callers must pass a shape and strides that match each other and the
// buffer.
Tensor Tensor::from_parts(ffi::FfiArc buffer, std::uint64_t offset, Vec<std::uint64_t> shape,
                          Vec<std::uint64_t> strides, DType dtype) noexcept {
  ffi::Tensor raw{};
  raw.buffer = buffer;
  raw.offset = offset;
  raw.shape = std::move(shape).release();
  raw.strides = std::move(strides).release();
  raw.dtype = static_cast<std::uint8_t>(dtype);
  return Tensor(raw);
}

std::span<const std::uint64_t> Tensor::shape() const noexcept {
  return tensor_shape(raw_);
}
std::span<const std::uint64_t> Tensor::strides() const noexcept {
  return tensor_strides(raw_);
}

void tensor_destroy(ffi::Tensor& tensor) noexcept {
  arc_release(tensor.buffer);
  ElementTraits<ffi::FfiVec>::destroy(tensor.shape);
  ElementTraits<ffi::FfiVec>::destroy(tensor.strides);
  // Reset so that the record no longer names the buffer and lists just given back.
  tensor = tensor_empty_record();
}

void tensor_make_owned(ffi::Tensor& tensor) {
  // The new lists are made before anything changes: without memory for them the record stays as it
  // was. A borrowed list releases nothing, so it is simply replaced.
  const bool shape_borrowed = tensor.shape.table == borrowed_sizes_table();
  const bool strides_borrowed = tensor.strides.table == borrowed_sizes_table();
  // Each list is judged on its own: one that is already owned keeps its storage, and the empty
  // list made in its place is dropped.
  if (shape_borrowed || strides_borrowed) {
    auto shape = shape_borrowed ? Vec<std::uint64_t>::copy_of(tensor_shape(tensor)) : Vec<std::uint64_t>();
    auto strides =
        strides_borrowed ? Vec<std::uint64_t>::copy_of(tensor_strides(tensor)) : Vec<std::uint64_t>();
    if (shape_borrowed) tensor.shape = std::move(shape).release();
    if (strides_borrowed) tensor.strides = std::move(strides).release();
  }
  if (buffer_is_borrowed(tensor.buffer)) tensor.buffer = arc_clone(tensor.buffer);
}

// The span points into the record's own list, so it must not be used after that list is released
// or replaced.
std::span<const std::uint64_t> tensor_shape(const ffi::Tensor& tensor) noexcept {
  return {static_cast<const std::uint64_t*>(tensor.shape.data),
          static_cast<std::size_t>(tensor.shape.length)};
}

std::span<const std::uint64_t> tensor_strides(const ffi::Tensor& tensor) noexcept {
  return {static_cast<const std::uint64_t*>(tensor.strides.data),
          static_cast<std::size_t>(tensor.strides.length)};
}

std::span<const std::uint8_t> tensor_buffer(const ffi::Tensor& tensor) noexcept {
  const ffi::FfiVec* buffer = buffer_vec(tensor);
  if (buffer == nullptr || buffer->length == 0) return {};
  return {static_cast<const std::uint8_t*>(buffer->data), static_cast<std::size_t>(buffer->length)};
}

// Does not notice overflow, so it suits only shapes whose size has been checked. An empty shape
// gives 1, the single element of a scalar.
std::uint64_t element_count(std::span<const std::uint64_t> shape) noexcept {
  std::uint64_t count = 1;
  for (std::uint64_t size : shape) count *= size;
  return count;
}

// For sizes 2^40, 2^40 and 0 the running product would overflow at the second size, though the
// count is 0; hence the search for a zero comes first.
std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> shape) noexcept {
  // A zero axis makes the count 0 whatever the other sizes are.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  std::uint64_t count = 1;
  for (std::uint64_t size : shape) {
    if (mul_overflows(count, size, count)) return std::nullopt;
  }
  return count;
}

std::optional<std::uint64_t> checked_byte_size(std::span<const std::uint64_t> shape, DType dtype) noexcept {
  const auto count = checked_element_count(shape);
  std::uint64_t bytes = 0;
  // An unknown element type has size 0 and so gives 0 bytes here, not an empty optional.
  if (!count || mul_overflows(*count, dtype_size(dtype), bytes)) return std::nullopt;
  return bytes;
}

std::string format_shape(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Vec<std::uint64_t> row_major_strides(std::span<const std::uint64_t> shape, DType dtype) {
  auto strides = Vec<std::uint64_t>::uninitialized(shape.size());
  std::uint64_t stride = dtype_size(dtype);
  // Works from the last axis to the first, each stride being the byte size of all that lies to its
  // right. Shape [2, 3, 4] of I32 gives [48, 16, 4].
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    strides[axis] = stride;
    stride *= shape[axis];
  }
  return strides;
}

std::expected<void, std::string> validate_tensor(const ffi::Tensor& tensor) {
  // The order of the tests matters, as each one makes the reads of the next possible: pointers
  // first, then list lengths, then the sizes in the lists, and last the reach of the view.
  if (tensor.buffer.value == nullptr || tensor.buffer.table == nullptr) {
    return std::unexpected(std::string("Tensor has no buffer"));
  }
  if (tensor.shape.table == nullptr || tensor.strides.table == nullptr) {
    return std::unexpected(std::string("Tensor shape or strides have no operation table"));
  }
  if (!is_dtype_code(tensor.dtype)) {
    return std::unexpected(fmt::format("Invalid tensor element type code {}", tensor.dtype));
  }
  // Later loops use one axis number for both lists, so a shorter strides list would be read past
  // its end.
  if (tensor.shape.length != tensor.strides.length) {
    return std::unexpected(
        fmt::format("Tensor has {} axes but {} strides", tensor.shape.length, tensor.strides.length));
  }
  if (!vec_holds_its_length(tensor.shape, sizeof(std::uint64_t)) ||
      !vec_holds_its_length(tensor.strides, sizeof(std::uint64_t))) {
    return std::unexpected(std::string("Tensor shape or strides have no data"));
  }
  const ffi::FfiVec* buffer = buffer_vec(tensor);
  if (!vec_holds_its_length(*buffer, 1)) return std::unexpected(std::string("Tensor buffer has no data"));
  const auto shape = tensor_shape(tensor);
  const DType dtype = tensor_dtype(tensor);
  const auto count = checked_element_count(shape);
  std::uint64_t bytes = 0;
  // reach_end alone would not catch this: with strides of 0 a huge shape can repeat one element
  // inside a small buffer, yet its row-major copy would have a size that does not fit.
  if (!count || mul_overflows(*count, dtype_size(dtype), bytes)) {
    return std::unexpected(fmt::format("Tensor shape {} of {} is too large: its size does not fit in 64 bits",
                                       format_shape(shape), dtype_name(dtype)));
  }
  // A tensor without elements reads nothing, so its offset and strides may have any value.
  if (*count == 0) return {};
  const auto end = reach_end(tensor);
  if (!end || *end > buffer->length) {
    return std::unexpected(fmt::format(
        "Tensor of shape {} with strides {} at offset {} reaches past the end of its {}-byte buffer",
        format_shape(shape), format_shape(tensor_strides(tensor)), tensor.offset, buffer->length));
  }
  return {};
}

std::expected<Tensor, std::string> tensor_from_vec(Vec<std::int32_t> values, Vec<std::uint64_t> shape) {
  const auto count = checked_element_count(shape.span());
  if (!count) {
    return std::unexpected(fmt::format("Shape {} is too large: its element count does not fit in 64 bits",
                                       format_shape(shape.span())));
  }
  if (values.size() != *count) {
    return std::unexpected(
        fmt::format("Element count mismatch: vec has {}, shape requires {}", values.size(), *count));
  }
  Vec<std::uint8_t> bytes;
  // Only storage that came from this table can be relabelled as bytes. A list with another table
  // has to be released through that table, so its values are copied instead.
  if (values.raw().table == vec_table<std::int32_t>() && values.capacity() != 0) {
    // The integers' storage becomes the byte buffer as it is: same allocator, same bytes.
    ffi::FfiVec raw = std::move(values).release();
    // Length and capacity now count bytes: 6 integers with room for 8 become 24 bytes with room
    // for 32.
    raw.length *= sizeof(std::int32_t);
    raw.capacity *= sizeof(std::int32_t);
    raw.table = vec_table<std::uint8_t>();
    bytes = Vec<std::uint8_t>::adopt(raw);
  } else if (!values.empty()) {
    bytes = Vec<std::uint8_t>::copy_of(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(std::int32_t)));
  }
  // Computed ahead of the call below, because shape is moved there and the order in which
  // arguments are evaluated is not fixed.
  auto strides = row_major_strides(shape.span(), DType::I32);
  return Tensor::from_parts(share_bytes(std::move(bytes)), 0, std::move(shape), std::move(strides),
                            DType::I32);
}

std::expected<Tensor, std::string> tensor_from_bytes(Vec<std::uint8_t> bytes, Vec<std::uint64_t> shape,
                                                     DType dtype) {
  const auto required = checked_byte_size(shape.span(), dtype);
  if (!required) {
    return std::unexpected(fmt::format("Shape {} is too large: its byte size does not fit in 64 bits",
                                       format_shape(shape.span())));
  }
  // A buffer larger than needed is accepted and its extra bytes are kept, unlike the exact count
  // that tensor_from_vec and tensor_from_slice ask for.
  if (bytes.size() < *required) {
    return std::unexpected(fmt::format("Buffer size {} bytes is smaller than required {} bytes for shape {}",
                                       bytes.size(), *required, format_shape(shape.span())));
  }
  auto strides = row_major_strides(shape.span(), dtype);
  return Tensor::from_parts(share_bytes(std::move(bytes)), 0, std::move(shape), std::move(strides), dtype);
}

std::expected<Tensor, std::string> tensor_from_slice(std::span<const float> values,
                                                     Vec<std::uint64_t> shape) {
  const auto count = checked_element_count(shape.span());
  if (!count) {
    return std::unexpected(fmt::format("Shape {} is too large: its element count does not fit in 64 bits",
                                       format_shape(shape.span())));
  }
  if (values.size() != *count) {
    return std::unexpected(
        fmt::format("Element count mismatch: slice has {}, shape requires {}", values.size(), *count));
  }
  // The values belong to the caller, so the tensor needs a copy of its own.
  auto bytes = Vec<std::uint8_t>::copy_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
  return tensor_from_bytes(std::move(bytes), std::move(shape), DType::F32);
}

// Compares each stride with the one a row-major layout would have; offset and buffer length play
// no part. Shape [3, 2] of I32 with strides [4, 12] fails at once, since the last stride should be
// 4. An axis of size 1 is held to the same rule, so an unusual stride there costs a copy but gives
// no wrong result.
bool tensor_is_contiguous(const ffi::Tensor& tensor) noexcept {
  const auto shape = tensor_shape(tensor);
  const auto strides = tensor_strides(tensor);
  if (shape.size() != strides.size()) return false;
  std::uint64_t expected = is_dtype_code(tensor.dtype) ? dtype_size(tensor_dtype(tensor)) : 0;
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    if (strides[axis] != expected) return false;
    expected *= shape[axis];
  }
  return true;
}

bool tensor_is_readable_in_place(const ffi::Tensor& tensor) noexcept {
  if (!tensor_is_contiguous(tensor)) return false;
  const auto bytes = checked_byte_size(tensor_shape(tensor), tensor_dtype(tensor));
  std::uint64_t end = 0;
  // A contiguous view is one run of bytes, so comparing offset plus byte size with the buffer's
  // length covers every element.
  return bytes && !add_overflows(tensor.offset, *bytes, end) && end <= buffer_vec(tensor)->length;
}

bool tensor_fits_buffer(const ffi::Tensor& tensor) noexcept {
  // Has to come before reach_end, which has no meaning for an empty view.
  if (tensor_element_count(tensor) == 0) return true;
  const auto end = reach_end(tensor);
  return end && *end <= buffer_vec(tensor)->length;
}

Vec<std::uint8_t> tensor_to_contiguous(const ffi::Tensor& tensor) {
  const auto shape = tensor_shape(tensor);
  const DType dtype = tensor_dtype(tensor);
  const auto byte_size = checked_byte_size(shape, dtype);
  // An empty result stands for several cases: no elements, an unknown element type, or a size that
  // does not fit in 64 bits.
  if (!byte_size || *byte_size == 0) return {};
  if (tensor_is_readable_in_place(tensor)) {
    return Vec<std::uint8_t>::copy_of(tensor_buffer(tensor).subspan(tensor.offset, *byte_size));
  }
  if (!tensor_fits_buffer(tensor)) {
    // The full size is only reserved, as the checked walk may append fewer bytes.
    auto out = Vec<std::uint8_t>::with_capacity(*byte_size);
    copy_view_checked(out, tensor);
    return out;
  }
  // Can start uninitialized because the view fits its buffer, so the copy below writes every byte.
  auto out = Vec<std::uint8_t>::uninitialized(*byte_size);
  switch (dtype_size(dtype)) {
    case 1:
      copy_view_fitting<1>(out.data(), tensor);
      break;
    case 2:
      copy_view_fitting<2>(out.data(), tensor);
      break;
    case 4:
      copy_view_fitting<4>(out.data(), tensor);
      break;
    // Only size 8 is left here: the table holds 1, 2, 4 and 8, and the size 0 of an unknown type
    // has already returned above.
    default:
      copy_view_fitting<8>(out.data(), tensor);
      break;
  }
  return out;
}

// The span points either into the tensor's buffer or into scratch, so both must outlive its use.
// scratch is replaced only when a copy is needed.
std::span<const std::uint8_t> tensor_row_major_bytes(const ffi::Tensor& tensor, Vec<std::uint8_t>& scratch) {
  if (tensor_is_readable_in_place(tensor)) {
    const std::uint64_t bytes = tensor_byte_size(tensor);
    if (bytes == 0) return {};
    return tensor_buffer(tensor).subspan(tensor.offset, bytes);
  }
  scratch = tensor_to_contiguous(tensor);
  return scratch.span();
}

namespace {

template <class T>
void convert_to_f32(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  const std::size_t count = bytes.size() / sizeof(T);
  out.resize(count);
  if constexpr (std::is_same_v<T, float>) {
    // An empty input may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (count != 0) std::memcpy(out.data(), bytes.data(), count * sizeof(float));
  } else {
    // Values that a float cannot hold exactly are rounded: the integer 16777217 becomes 16777216.
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(load<T>(bytes.data() + i * sizeof(T)));
  }
}

}  // namespace

std::vector<float> tensor_to_f32_vec(const ffi::Tensor& tensor) {
  std::vector<float> out;
  // Unknown codes end here with an empty list, so with_element_type gets only codes from the
  // table.
  if (!is_dtype_code(tensor.dtype)) return out;
  Vec<std::uint8_t> scratch;
  const auto bytes = tensor_row_major_bytes(tensor, scratch);
  with_element_type(tensor_dtype(tensor), [&](auto type) { convert_to_f32<decltype(type)>(bytes, out); });
  return out;
}

// Never copies: an empty optional tells the caller that the integers cannot be read where they
// lie, while a tensor without elements gives an empty span.
std::optional<std::span<const std::int32_t>> tensor_as_i32_slice(const ffi::Tensor& tensor) noexcept {
  if (tensor_dtype(tensor) != DType::I32 || !tensor_is_readable_in_place(tensor)) return std::nullopt;
  const std::uint64_t count = tensor_element_count(tensor);
  if (count == 0) return std::span<const std::int32_t>();
  const std::uint8_t* first = tensor_buffer(tensor).data() + tensor.offset;
  // Contiguous bytes may still start at an address that does not suit an integer: with the buffer
  // aligned to 4, offset 6 leaves a remainder of 2.
  if (reinterpret_cast<std::uintptr_t>(first) % alignof(std::int32_t) != 0) return std::nullopt;
  return std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(first),
                                       static_cast<std::size_t>(count));
}

}  // namespace kestrix
