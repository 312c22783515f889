#include "kestrix/core_types/tensor_stats.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kestrix/core_types/worker_pool.hpp"

namespace kestrix {

namespace {

// Pieces smaller than this are not worth a task.
constexpr std::size_t kGrain = std::size_t{1} << 15;
// Integer partial sums are flushed into doubles at least this often, so they never overflow.
constexpr std::size_t kExactBlock = std::size_t{1} << 20;
constexpr std::size_t kLanes = 8;

template <class T>
T load(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// The unsigned magnitude of an integer, exact even for the most negative value.
template <class T>
auto magnitude(T value) noexcept {
  using U = std::make_unsigned_t<T>;
  if constexpr (std::is_signed_v<T>) {
    return value < 0 ? static_cast<U>(U{0} - static_cast<U>(value)) : static_cast<U>(value);
  } else {
    return value;
  }
}

template <class T>
double max_abs_piece(const std::uint8_t* data, std::size_t begin, std::size_t end) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    // A comparison with NaN is false, so NaN never replaces the running maximum.
    T lanes[kLanes] = {};
    std::size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const T value = std::fabs(load<T>(data + (i + l) * sizeof(T)));
        lanes[l] = value > lanes[l] ? value : lanes[l];
      }
    }
    T best = 0;
    for (; i < end; ++i) {
      const T value = std::fabs(load<T>(data + i * sizeof(T)));
      best = value > best ? value : best;
    }
    for (T lane : lanes) best = lane > best ? lane : best;
    return static_cast<double>(best);
  } else {
    using U = decltype(magnitude(T{}));
    U best = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const U value = magnitude(load<T>(data + i * sizeof(T)));
      best = value > best ? value : best;
    }
    // Widening is monotonic, so the nearest double of the largest magnitude is the largest.
    return static_cast<double>(best);
  }
}

struct Sums {
  double sum = 0;
  double squares = 0;
};

// Exact integer accumulation fits 64 bits for these: values below 2^32, squares below 2^32
// only for the 8- and 16-bit types.
template <class T>
constexpr bool kExactSums = std::is_integral_v<T> && sizeof(T) <= 2;
template <class T>
constexpr bool kExactSum = std::is_integral_v<T> && sizeof(T) <= 4;

template <class T, bool kSquares>
Sums sum_piece(const std::uint8_t* data, std::size_t begin, std::size_t end) noexcept {
  Sums sums;
  if constexpr (kExactSum<T> && (!kSquares || kExactSums<T>)) {
    using Acc = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    for (std::size_t block = begin; block < end; block += kExactBlock) {
      const std::size_t block_end = std::min(end, block + kExactBlock);
      Acc total = 0;
      for (std::size_t i = block; i < block_end; ++i) {
        const Acc value = static_cast<Acc>(load<T>(data + i * sizeof(T)));
        total += kSquares ? value * value : value;
      }
      (kSquares ? sums.squares : sums.sum) += static_cast<double>(total);
    }
  } else {
    double lanes[kLanes] = {};
    std::size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double value = static_cast<double>(load<T>(data + (i + l) * sizeof(T)));
        lanes[l] += kSquares ? value * value : value;
      }
    }
    double total = 0;
    for (; i < end; ++i) {
      const double value = static_cast<double>(load<T>(data + i * sizeof(T)));
      total += kSquares ? value * value : value;
    }
    for (double lane : lanes) total += lane;
    (kSquares ? sums.squares : sums.sum) = total;
  }
  return sums;
}

template <class F>
auto with_element_type(DType dtype, F&& f) {
  switch (dtype) {
    case DType::U8:
      return f(std::uint8_t{});
    case DType::I8:
      return f(std::int8_t{});
    case DType::I16:
      return f(std::int16_t{});
    case DType::I32:
      return f(std::int32_t{});
    case DType::I64:
      return f(std::int64_t{});
    case DType::U32:
      return f(std::uint32_t{});
    case DType::U64:
      return f(std::uint64_t{});
    case DType::F32:
      return f(float{});
    case DType::F64:
      break;
  }
  return f(double{});
}

// Folds pieces of the element run on the pool; `piece` maps [begin, end) to a partial
// result and `combine` joins two.
template <class R, class Piece, class Combine>
R reduce(std::size_t count, R identity, Piece piece, Combine combine) {
  if (count <= kGrain) return piece(0, count);
  return run_on_pool([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, kGrain), identity,
        [&](const tbb::blocked_range<std::size_t>& range, R partial) {
          return combine(partial, piece(range.begin(), range.end()));
        },
        combine);
  });
}

template <bool kSquares>
double sum_of(const ffi::Tensor& tensor) {
  Vec<std::uint8_t> scratch;
  const auto bytes = tensor_row_major_bytes(tensor, scratch);
  const DType dtype = tensor_dtype(tensor);
  const std::size_t count = bytes.size() / dtype_size(dtype);
  return with_element_type(dtype, [&](auto type) {
    using T = decltype(type);
    const Sums sums = reduce<Sums>(
        count, Sums{},
        [&](std::size_t begin, std::size_t end) { return sum_piece<T, kSquares>(bytes.data(), begin, end); },
        [](Sums a, Sums b) {
          return Sums{a.sum + b.sum, a.squares + b.squares};
        });
    return kSquares ? sums.squares : sums.sum;
  });
}

template <class T>
std::string float_text(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same value of this width ("d.ddde+XX"),
  // then written out positionally with no exponent.
  char scientific[64];
  const auto result =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(result.ptr - scientific));
  const std::size_t e = text.find('e');
  std::string digits;
  std::string out;
  for (char c : text.substr(0, e)) {
    if (c == '-') out.push_back('-');
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long length = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

double tensor_max_abs(const ffi::Tensor& tensor) {
  Vec<std::uint8_t> scratch;
  const auto bytes = tensor_row_major_bytes(tensor, scratch);
  const DType dtype = tensor_dtype(tensor);
  const std::size_t count = bytes.size() / dtype_size(dtype);
  return with_element_type(dtype, [&](auto type) {
    using T = decltype(type);
    return reduce<double>(
        count, 0.0,
        [&](std::size_t begin, std::size_t end) { return max_abs_piece<T>(bytes.data(), begin, end); },
        [](double a, double b) { return b > a ? b : a; });
  });
}

double tensor_mean(const ffi::Tensor& tensor) {
  const std::uint64_t n = tensor_element_count(tensor);
  if (n == 0) return 0.0;
  return sum_of<false>(tensor) / static_cast<double>(n);
}

double tensor_rms(const ffi::Tensor& tensor) {
  const std::uint64_t n = tensor_element_count(tensor);
  if (n == 0) return 0.0;
  return std::sqrt(sum_of<true>(tensor) / static_cast<double>(n));
}

std::optional<double> tensor_first_f64(const ffi::Tensor& tensor) noexcept {
  if (!tensor_is_readable_in_place(tensor) || tensor_byte_size(tensor) == 0) return std::nullopt;
  const std::uint8_t* first = tensor_buffer(tensor).data() + tensor.offset;
  return with_element_type(tensor_dtype(tensor),
                           [&](auto type) { return static_cast<double>(load<decltype(type)>(first)); });
}

std::string scalar_display(const ffi::Tensor& tensor) {
  if (!tensor_is_readable_in_place(tensor) || tensor_byte_size(tensor) == 0) return "[]";
  const std::uint8_t* first = tensor_buffer(tensor).data() + tensor.offset;
  return with_element_type(tensor_dtype(tensor), [&](auto type) -> std::string {
    using T = decltype(type);
    const T value = load<T>(first);
    if constexpr (std::is_floating_point_v<T>) {
      return float_text(value);
    } else {
      return std::to_string(value);
    }
  });
}

}  // namespace kestrix
