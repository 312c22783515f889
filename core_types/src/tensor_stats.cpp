/*
 * Computes the largest magnitude, mean and root mean square of a tensor, and reads its first
 * element as a number or as text. A whole-tensor pass takes the elements as row-major bytes, turns
 * the run-time dtype into a C++ type, cuts a long run into pieces for the worker pool and joins
 * the partial results. Each piece goes to a loop picked by element type and available instruction
 * set. Narrow integers are added exactly within a block, while wide integers and floating-point
 * values are added as doubles. A NaN is passed over by the maximum but carries through into the
 * sums.
 */
#include "kestrix/core_types/tensor_stats.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "element_types.hpp"
#include "kestrix/core_types/worker_pool.hpp"
#include "kestrix/support/number_text.hpp"

namespace kestrix {

namespace {

// Pieces smaller than this are not worth a task.
constexpr std::size_t kGrain = std::size_t{1} << 15;
// Integer partial sums are flushed into doubles at least this often, so they never overflow.
constexpr std::size_t kExactBlock = std::size_t{1} << 20;
// Independent running results let a loop advance without waiting for the previous addition. For
// doubles the count also fixes the order of rounding, so changing it can change the last digits of
// a sum.
constexpr std::size_t kLanes = 8;

// The unsigned magnitude of an integer, exact even for the most negative value.
template <class T>
auto magnitude(T value) noexcept {
  using U = std::make_unsigned_t<T>;
  if constexpr (std::is_signed_v<T>) {
    // Negating in the unsigned type avoids signed overflow. For an 8-bit -128 the cast gives 128,
    // 0 - 128 wraps back to 128, and the outer cast undoes the promotion to int.
    return value < 0 ? static_cast<U>(U{0} - static_cast<U>(value)) : static_cast<U>(value);
  } else {
    return value;
  }
}

#if defined(__SSE2__)
// maxps/maxpd return their second operand when either is NaN: with the running maximum
// second, a NaN element never replaces it.
struct F32Lanes {
  using Vector = __m128;
  // -0.0 has just the sign bit set, so and-not clears the sign and leaves the other bits alone.
  // The load is the unaligned form because a tensor's bytes may start at any address.
  static Vector load_abs(const std::uint8_t* at) noexcept {
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(reinterpret_cast<const float*>(at)));
  }
  static Vector max(Vector value, Vector best) noexcept { return _mm_max_ps(value, best); }
};

struct F64Lanes {
  using Vector = __m128d;
  static Vector load_abs(const std::uint8_t* at) noexcept {
    return _mm_andnot_pd(_mm_set1_pd(-0.0), _mm_loadu_pd(reinterpret_cast<const double*>(at)));
  }
  static Vector max(Vector value, Vector best) noexcept { return _mm_max_pd(value, best); }
};

// Keeps four vectors of running maxima, then folds them and the leftover elements into one value.
// With floats and the range [0, 37), two steps of 16 reach 32 and the scalar loop takes the last
// 5.
template <class T, class Lanes>
double float_max_abs(const std::uint8_t* data, std::size_t begin, std::size_t end) noexcept {
  constexpr std::size_t kPerVector = 16 / sizeof(T);
  typename Lanes::Vector best[4];
  // All-zero bits are +0.0, the smallest possible magnitude. An empty range, or one holding
  // nothing but NaN, therefore gives 0.
  std::memset(best, 0, sizeof best);
  std::size_t i = begin;
  for (; i + 4 * kPerVector <= end; i += 4 * kPerVector) {
    for (std::size_t l = 0; l < 4; ++l) {
      best[l] = Lanes::max(Lanes::load_abs(data + (i + l * kPerVector) * sizeof(T)), best[l]);
    }
  }
  T lanes[4 * kPerVector];
  std::memcpy(lanes, best, sizeof lanes);
  T result = 0;
  for (T lane : lanes) result = lane > result ? lane : result;
  for (; i < end; ++i) {
    // Both comparisons are false for NaN, so the tail treats it as the vector loop does.
    const T value = std::fabs(load<T>(data + i * sizeof(T)));
    result = value > result ? value : result;
  }
  return static_cast<double>(result);
}
#endif

#if defined(__SSE2__)
// Unsigned bytes are their own magnitude, so this needs no absolute value step. Signed bytes must
// not come here, since -1 would count as 255.
double byte_max(const std::uint8_t* data, std::size_t begin, std::size_t end) noexcept {
  __m128i best[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t i = begin;
  for (; i + 64 <= end; i += 64) {
    for (int l = 0; l < 4; ++l) {
      best[l] = _mm_max_epu8(best[l], _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * l)));
    }
  }
  std::uint8_t lanes[64];
  std::memcpy(lanes, best, sizeof lanes);
  std::uint8_t result = 0;
  for (std::uint8_t lane : lanes) result = std::max(result, lane);
  for (; i < end; ++i) result = std::max(result, data[i]);
  return result;
}
#endif

// Takes element indices, not byte offsets, and returns 0 for an empty range. The result is never
// NaN, which the combining step in tensor_max_abs relies on.
template <class T>
[[gnu::noinline]] double max_abs_piece(const std::uint8_t* data, std::size_t begin,
                                       std::size_t end) noexcept {
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, std::uint8_t>) return byte_max(data, begin, end);
  if constexpr (std::is_same_v<T, float>) return float_max_abs<float, F32Lanes>(data, begin, end);
  if constexpr (std::is_same_v<T, double>) return float_max_abs<double, F64Lanes>(data, begin, end);
#endif
  // Float and double come this way when SSE2 is not available at compile time; otherwise they have
  // already returned above.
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
    // The maximum is kept in the unsigned type, because the magnitude of the most negative value
    // does not fit the signed one.
    U best = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const U value = magnitude(load<T>(data + i * sizeof(T)));
      best = value > best ? value : best;
    }
    // Widening is monotonic, so the nearest double of the largest magnitude is the largest.
    return static_cast<double>(best);
  }
}

// A pass fills one of the two fields, chosen by kSquares, and leaves the other at 0, so adding
// both fields when joining pieces is harmless.
struct Sums {
  double sum = 0;
  double squares = 0;
};

// Integers of up to 32 bits are summed exactly: in 32-bit lanes over short blocks where
// the block's total cannot overflow them (fast, and vectorizes), then in 64 bits, and only
// the piece's total becomes a double.
template <class T, bool kSquares>
constexpr bool kExact32 = std::is_integral_v<T> && sizeof(T) == 1;
// The size limits match kExactBlock: a 16-bit square and a 32-bit value are both below 2^32, so
// 2^20 of them stay below 2^52. That fits 64 bits and also converts to a double without rounding.
template <class T, bool kSquares>
constexpr bool kExact64 = std::is_integral_v<T> && (kSquares ? sizeof(T) <= 2 : sizeof(T) <= 4);
// 255^2 * 2^16 and 128 * 2^16 stay below 2^32.
constexpr std::size_t kBlock32 = std::size_t{1} << 16;

#if defined(__SSE2__)
// Wider forms of the two heaviest loops, chosen at run time on processors with AVX2.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// Squares of bytes, 32 at a time; returns the exact sum over the first `done` bytes.
template <bool kSigned>
__attribute__((target("avx2"))) std::uint64_t byte_squares_avx2(const std::uint8_t* bytes, std::size_t count,
                                                                std::size_t& done) noexcept {
  constexpr std::size_t kSteps = 4096;  // 32-bit lanes take at most 2 * 255^2 per step
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i + 32 <= count) {
    // Ends a block at the overflow limit or at the last full 32 bytes, whichever comes first. For
    // 200,010 bytes the blocks end at 131,072 and 200,000, and the last 10 bytes are left to the
    // caller.
    const std::size_t stop = std::min(count - count % 32, i + 32 * kSteps);
    __m256i low_lanes = _mm256_setzero_si256();
    __m256i high_lanes = _mm256_setzero_si256();
    for (; i < stop; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
      __m256i low, high;
      if constexpr (kSigned) {
        // Each 16-bit word holds two signed bytes. For 0x80FF the left shift gives 0xFF00 and the
        // arithmetic right shift gives -1; shifting the word itself gives -128 for the upper byte.
        low = _mm256_srai_epi16(_mm256_slli_epi16(v, 8), 8);
        high = _mm256_srai_epi16(v, 8);
      } else {
        low = _mm256_and_si256(v, _mm256_set1_epi16(0x00FF));
        high = _mm256_srli_epi16(v, 8);
      }
      // The multiply-add squares 16-bit values and adds neighbours, so one step puts two squares
      // into each 32-bit lane.
      low_lanes = _mm256_add_epi32(low_lanes, _mm256_madd_epi16(low, low));
      high_lanes = _mm256_add_epi32(high_lanes, _mm256_madd_epi16(high, high));
    }
    std::uint32_t parts[16];
    std::memcpy(parts, &low_lanes, 32);
    std::memcpy(parts + 8, &high_lanes, 32);
    for (std::uint32_t part : parts) total += part;
  }
  // Tells the caller where to resume; fewer than 32 bytes remain.
  done = i;
  return total;
}

// F32 elements widened to doubles four at a time; returns the sum over the first `done`.
template <bool kSquares>
__attribute__((target("avx2"))) double f32_sum_avx2(const std::uint8_t* data, std::size_t count,
                                                    std::size_t& done) noexcept {
  __m256d lanes[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (int l = 0; l < 4; ++l) {
      const __m256d wide = _mm256_cvtps_pd(
          _mm_loadu_ps(reinterpret_cast<const float*>(data + (i + 4 * static_cast<std::size_t>(l)) * 4)));
      // A float has 24 significant bits, so its square needs at most 48 and is exact in a double.
      // Rounding enters with the additions alone.
      lanes[l] = _mm256_add_pd(lanes[l], kSquares ? _mm256_mul_pd(wide, wide) : wide);
    }
  }
  double parts[16];
  std::memcpy(parts, lanes, sizeof parts);
  double total = 0;
  for (double part : parts) total += part;
  done = i;
  return total;
}
#endif

#if defined(__SSE2__)
// Bytes are summed sixteen at a time: psadbw adds them into 64-bit lanes, pmaddwd squares
// and pairs them into 32-bit lanes that are emptied before they can overflow. Signed bytes
// are biased by 128 for the plain sum and sign-extended for the squares. Exact.
template <bool kSigned, bool kSquares>
double byte_sum(const std::uint8_t* bytes, std::size_t count) noexcept {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  if constexpr (!kSquares) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i lanes[4] = {zero, zero, zero, zero};
    for (; i + 64 <= count; i += 64) {
      for (int l = 0; l < 4; ++l) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16 * l));
        // Flipping the top bit maps -128..127 onto 0..255, that is, value + 128, which the
        // unsigned byte sum needs.
        if constexpr (kSigned) v = _mm_xor_si128(v, bias);
        // Eight bytes add at most 2040 to a 64-bit lane, so this loop needs no flushing, unlike
        // the one for squares.
        lanes[l] = _mm_add_epi64(lanes[l], _mm_sad_epu8(v, zero));
      }
    }
    std::uint64_t parts[8];
    std::memcpy(parts, lanes, sizeof parts);
    std::uint64_t unsigned_total = 0;
    for (std::uint64_t part : parts) unsigned_total += part;
    std::int64_t total = static_cast<std::int64_t>(unsigned_total);
    // Must come before the tail loop: i now counts just the biased bytes, and the tail adds its
    // values unbiased. For 64 bytes of -1 the lanes hold 64 * 127 = 8128, and 8128 - 8192 = -64.
    if constexpr (kSigned) total -= 128 * static_cast<std::int64_t>(i);
    for (; i < count; ++i) total += kSigned ? static_cast<std::int8_t>(bytes[i]) : bytes[i];
    return static_cast<double>(total);
  } else {
    // Each 32-bit lane takes two squares (at most 2 * 255^2) per step: 4096 steps fit.
    constexpr std::size_t kSteps = 4096;
    std::uint64_t total = 0;
    // The wide loop moves i forward, so the SSE2 loop below has at most one 16-byte step left.
    // Without AVX2, i stays 0 and that loop does the bulk of the work.
    if (kHasAvx2) total = byte_squares_avx2<kSigned>(bytes, count, i);
    while (i + 16 <= count) {
      const std::size_t stop = std::min(count - count % 16, i + 16 * kSteps);
      __m128i low_lanes = zero;
      __m128i high_lanes = zero;
      for (; i < stop; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        __m128i low, high;
        // Even and odd bytes as 16-bit values, with shifts and masks rather than shuffles.
        if constexpr (kSigned) {
          low = _mm_srai_epi16(_mm_slli_epi16(v, 8), 8);
          high = _mm_srai_epi16(v, 8);
        } else {
          low = _mm_and_si128(v, _mm_set1_epi16(0x00FF));
          high = _mm_srli_epi16(v, 8);
        }
        low_lanes = _mm_add_epi32(low_lanes, _mm_madd_epi16(low, low));
        high_lanes = _mm_add_epi32(high_lanes, _mm_madd_epi16(high, high));
      }
      std::uint32_t parts[8];
      std::memcpy(parts, &low_lanes, 16);
      std::memcpy(parts + 4, &high_lanes, 16);
      for (std::uint32_t part : parts) total += part;
    }
    for (; i < count; ++i) {
      const int value = kSigned ? static_cast<std::int8_t>(bytes[i]) : bytes[i];
      total += static_cast<std::uint64_t>(value * value);
    }
    return static_cast<double>(total);
  }
}
#endif

#if defined(__SSE2__)
// F32 elements widened to doubles two at a time, into four independent sums.
template <bool kSquares>
double f32_sum(const std::uint8_t* data, std::size_t count) noexcept {
  __m128d lanes[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  std::size_t i = 0;
  double wide_total = 0;
  // Advances i past the elements already summed, leaving fewer than 16. The wide loop spreads
  // elements over sixteen sums and the loop below over eight, so the rounding of the total can
  // depend on the path taken.
  if (kHasAvx2) wide_total = f32_sum_avx2<kSquares>(data, count, i);
  for (; i + 8 <= count; i += 8) {
    const __m128 first = _mm_loadu_ps(reinterpret_cast<const float*>(data + i * 4));
    const __m128 second = _mm_loadu_ps(reinterpret_cast<const float*>(data + i * 4 + 16));
    // The conversion reads the two lower floats of its operand, so movehl first brings the upper
    // two down.
    const __m128d wide[4] = {_mm_cvtps_pd(first), _mm_cvtps_pd(_mm_movehl_ps(first, first)),
                             _mm_cvtps_pd(second), _mm_cvtps_pd(_mm_movehl_ps(second, second))};
    for (int l = 0; l < 4; ++l)
      lanes[l] = _mm_add_pd(lanes[l], kSquares ? _mm_mul_pd(wide[l], wide[l]) : wide[l]);
  }
  double parts[8];
  std::memcpy(parts, lanes, sizeof parts);
  double total = wide_total;
  for (double part : parts) total += part;
  for (; i < count; ++i) {
    const double value = load<float>(data + i * 4);
    total += kSquares ? value * value : value;
  }
  return total;
}
#endif

// Sums the elements [begin, end), or their squares, into the matching field of the result. An
// empty range gives zeros.
template <class T, bool kSquares>
[[gnu::noinline]] Sums sum_piece(const std::uint8_t* data, std::size_t begin, std::size_t end) noexcept {
  Sums sums;
  // An alias for the field this pass fills; each branch below writes its total through it.
  double& result = kSquares ? sums.squares : sums.sum;
#if defined(__SSE2__)
  if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    result = byte_sum<std::is_signed_v<T>, kSquares>(data + begin, end - begin);
    return sums;
  }
  if constexpr (std::is_same_v<T, float>) {
    result = f32_sum<kSquares>(data + begin * 4, end - begin);
    return sums;
  }
#endif
  // Used for one-byte integers when SSE2 is not available at compile time.
  if constexpr (kExact32<T, kSquares>) {
    using Acc = std::conditional_t<std::is_signed_v<T> && !kSquares, std::int32_t, std::uint32_t>;
    using Wide = std::conditional_t<std::is_signed_v<Acc>, std::int64_t, std::uint64_t>;
    Wide total = 0;
    for (std::size_t block = begin; block < end; block += kBlock32) {
      const std::size_t block_end = std::min(end, block + kBlock32);
      Acc partial = 0;
      for (std::size_t i = block; i < block_end; ++i) {
        const Acc value = static_cast<Acc>(load<T>(data + i));
        // For squares Acc is unsigned, and wrapping still gives the right answer: -3 becomes 2^32
        // - 3, whose square modulo 2^32 is 9.
        partial += kSquares ? static_cast<Acc>(value * value) : value;
      }
      total += partial;
    }
    result = static_cast<double>(total);
  } else if constexpr (kExact64<T, kSquares>) {
    using Acc = std::conditional_t<std::is_signed_v<T> && !kSquares, std::int64_t, std::uint64_t>;
    for (std::size_t block = begin; block < end; block += kExactBlock) {
      const std::size_t block_end = std::min(end, block + kExactBlock);
      Acc total = 0;
      for (std::size_t i = block; i < block_end; ++i) {
        const Acc value = static_cast<Acc>(load<T>(data + i * sizeof(T)));
        total += kSquares ? static_cast<Acc>(value * value) : value;
      }
      result += static_cast<double>(total);
    }
  } else {
    // Reached by doubles, 64-bit integers and squares of 32-bit integers. Values are converted
    // before squaring, so integer squares cannot overflow, but large ones are rounded.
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
    result = total;
  }
  return sums;
}

// Folds pieces of the element run on the pool; `piece` maps [begin, end) to a partial
// result and `combine` joins two.
template <class R, class Piece, class Combine>
R reduce(std::size_t count, R identity, Piece piece, Combine combine) {
  // Up to 32,768 elements are handled on the calling thread, which spares small tensors the cost
  // of the pool. A count of 0 also ends here, so `piece` must accept an empty range.
  if (count <= kGrain) return piece(0, count);
  return parallel_reduce(
      count, kGrain, identity, [&](std::uint64_t begin, std::uint64_t end) { return piece(begin, end); },
      combine);
}

// Shared by the mean and the root mean square. The scratch buffer lives in this frame until the
// reduction returns, so bytes placed there stay valid while the pieces read them.
template <bool kSquares>
double sum_of(const ffi::Tensor& tensor) {
  Vec<std::uint8_t> scratch;
  const auto bytes = tensor_row_major_bytes(tensor, scratch);
  const DType dtype = tensor_dtype(tensor);
  // The raw code is tested first: an unrecognized one gives a count of 0, so no element is read
  // and the sum is 0. Otherwise 4096 bytes of 4-byte elements make 1024.
  const std::size_t count = is_dtype_code(tensor.dtype) ? bytes.size() / dtype_size(dtype) : 0;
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

}  // namespace

// Gives 0 for an empty tensor and for an unrecognized dtype code, where the count is forced to 0.
double tensor_max_abs(const ffi::Tensor& tensor) {
  Vec<std::uint8_t> scratch;
  const auto bytes = tensor_row_major_bytes(tensor, scratch);
  const DType dtype = tensor_dtype(tensor);
  const std::size_t count = is_dtype_code(tensor.dtype) ? bytes.size() / dtype_size(dtype) : 0;
  return with_element_type(dtype, [&](auto type) {
    using T = decltype(type);
    // 0.0 is a neutral start because no magnitude is below it.
    return reduce<double>(
        count, 0.0,
        [&](std::size_t begin, std::size_t end) { return max_abs_piece<T>(bytes.data(), begin, end); },
        [](double a, double b) { return b > a ? b : a; });
  });
}

double tensor_mean(const ffi::Tensor& tensor) {
  const std::uint64_t n = tensor_element_count(tensor);
  // Returns 0 for an empty tensor, where the division would give NaN.
  if (n == 0) return 0.0;
  return sum_of<false>(tensor) / static_cast<double>(n);
}

// The mean is not subtracted, so this is not a standard deviation. For the elements 3 and 4 it is
// sqrt((9 + 16) / 2), about 3.54.
double tensor_rms(const ffi::Tensor& tensor) {
  const std::uint64_t n = tensor_element_count(tensor);
  if (n == 0) return 0.0;
  return std::sqrt(sum_of<true>(tensor) / static_cast<double>(n));
}

// Never copies the tensor: one that cannot be read in place gives nullopt, just as an empty one
// does. Both checks must pass before the pointer is formed and read.
std::optional<double> tensor_first_f64(const ffi::Tensor& tensor) noexcept {
  if (!tensor_is_readable_in_place(tensor) || tensor_byte_size(tensor) == 0) return std::nullopt;
  const std::uint8_t* first = tensor_buffer(tensor).data() + tensor.offset;
  // A 64-bit integer beyond 2^53 may be rounded here; scalar_display keeps all its digits.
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
      // The value goes in as its own type, not widened: as a double, 0.1f would be
      // 0.10000000149011612.
      return text::float_text_shortest_digits(value);
    } else {
      // One-byte integers are promoted to int by the call, so they print as numbers and not as
      // characters.
      return std::to_string(value);
    }
  });
}

}  // namespace kestrix
