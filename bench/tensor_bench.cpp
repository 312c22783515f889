// Throughput of the tensor statistics, stacking and row-major copy, measured beside the
// machine's own baselines in the same run: a parallel read (sum) of the same bytes and a
// parallel memcpy of the same bytes. After the run a table gives each result as a fraction
// of its baseline.
//
// KESTRIX_BENCH_ELEMENTS overrides the element count (default 64 Mi).

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrix/core_types/tensor.hpp"
#include "kestrix/core_types/tensor_stats.hpp"
#include "kestrix/core_types/tensor_views.hpp"
#include "kestrix/core_types/worker_pool.hpp"

namespace kestrix {
namespace {

// Falls back to 64 Mi (67,108,864) elements when the variable is unset, zero, negative or has no
// leading number, since atoll gives 0 for text it cannot read.
std::uint64_t element_total() {
  if (const char* text = std::getenv("KESTRIX_BENCH_ELEMENTS")) {
    if (const long long value = std::atoll(text); value > 0) return static_cast<std::uint64_t>(value);
  }
  return std::uint64_t{64} << 20;
}

// Each part holds a quarter of the elements, so a stacked result is about as large as the flat
// tensor that the memcpy baseline copies.
constexpr std::uint64_t kStackCount = 4;

// Square-ish side of a 2-D tensor of `count` elements.
std::uint64_t side_for(std::uint64_t count) {
  // Doubling stops at the largest power of two whose square still fits in `count`: 64 Mi gives
  // 8192, a quarter of that gives 4096, and 0 or 1 gives 1. The result is never 0, so callers can
  // divide by it.
  std::uint64_t side = 1;
  while ((side * 2) * (side * 2) <= count) side *= 2;
  return side;
}

// The buffer starts uninitialized, so both branches write all of it. F32 values cycle through 1000
// steps from -100.0 to 149.75, which mixes signs; other types get a byte pattern, whatever their
// element width.
Tensor filled(DType dtype, std::vector<std::uint64_t> shape) {
  const std::uint64_t count = element_count(shape);
  auto bytes = Vec<std::uint8_t>::uninitialized(count * dtype_size(dtype));
  if (dtype == DType::F32) {
    auto* values = reinterpret_cast<float*>(bytes.data());
    for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 1000) * 0.25f - 100.0f;
  } else {
    for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  }
  return tensor_from_bytes(std::move(bytes), Vec<std::uint64_t>::copy_of(shape), dtype).value();
}

struct Data {
  Tensor flat;                    // element_total() elements
  // The second dimension is the total divided by the side, rounded down, so a remainder is
  // dropped: 1000 elements give 16 x 62, which is 992. The parts are shaped the same way.
  Tensor square;                  // side x side, transposed for the row-major copy
  std::vector<Tensor> parts;      // kStackCount tensors of element_total() / kStackCount
  Vec<std::uint8_t> copy_target;  // memcpy baseline destination
};

// Builds the tensors of a type on first use and keeps them until the program ends, so its
// benchmarks all read the same data. Callers fetch them before their timed loop, which keeps the
// filling out of the measurement. The returned reference stays valid when another type is added,
// because map nodes do not move.
Data& data_for(DType dtype) {
  static std::map<DType, Data> cache;
  auto found = cache.find(dtype);
  if (found != cache.end()) return found->second;
  const std::uint64_t total = element_total();
  const std::uint64_t side = side_for(total);
  const std::uint64_t part = total / kStackCount;
  const std::uint64_t part_side = side_for(part);
  std::vector<Tensor> parts;
  for (std::uint64_t i = 0; i < kStackCount; ++i)
    parts.push_back(filled(dtype, {part_side, part / part_side}));
  // The initializers follow the order of the fields in Data, so a reordered field needs the same
  // change here.
  Data data{filled(dtype, {total}), filled(dtype, {side, total / side}), std::move(parts),
            Vec<std::uint8_t>::uninitialized(total * dtype_size(dtype))};
  // Same kind of memory as the tensors' buffers, already faulted in.
  std::memset(data.copy_target.data(), 0, data.copy_target.size());
  return cache.emplace(dtype, std::move(data)).first->second;
}

std::int64_t bytes_of(const ffi::Tensor& tensor) {
  return static_cast<std::int64_t>(tensor_byte_size(tensor));
}

void ReadBaseline(benchmark::State& state, DType dtype) {
  const ffi::Tensor& tensor = data_for(dtype).flat;
  const auto bytes = tensor_buffer(tensor);
  // Only whole 8-byte words are summed, whatever the element type; the sum is a way to touch the
  // memory, not a statistic.
  const std::size_t words = bytes.size() / 8;
  for (auto _ : state) {
    // Unsigned addition wraps and gives the same total in any grouping, so the result does not
    // depend on how the words are split into ranges.
    const std::uint64_t sum = parallel_reduce(
        words, 1 << 14, std::uint64_t{0},
        [&](std::uint64_t begin, std::uint64_t end) {
          std::uint64_t partial = 0;
          // Four independent 64-bit vector sums: as fast as this machine reads memory.
          __m128i lanes[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                              _mm_setzero_si128()};
          std::uint64_t i = begin;
          // Each step takes 64 bytes: lane l adds words i + 2l and i + 2l + 1, so lane 3 reads
          // words i + 6 and i + 7. The bound keeps those loads inside the range, and the unaligned
          // load lets a range begin at any word.
          for (; i + 8 <= end; i += 8) {
            for (int l = 0; l < 4; ++l) {
              lanes[l] = _mm_add_epi64(
                  lanes[l],
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + (i + 2 * l) * 8)));
            }
          }
          std::uint64_t parts[8];
          // The four 128-bit lanes are exactly eight 64-bit partial sums.
          std::memcpy(parts, lanes, sizeof parts);
          for (std::uint64_t part : parts) partial += part;
          // Up to 7 words remain after the vector steps: a range of 20 words takes 16 above and 4
          // here.
          for (; i < end; ++i) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i * 8, 8);
            partial += word;
          }
          return partial;
        },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(tensor));
}

void MemcpyBaseline(benchmark::State& state, DType dtype) {
  Data& data = data_for(dtype);
  const auto source = tensor_buffer(data.flat);
  std::uint8_t* target = data.copy_target.data();
  constexpr std::size_t kChunk = 1 << 16;
  // Rounds up so that a partial last chunk is copied too: 100,000 bytes make two chunks, the
  // second of 34,464 bytes, which the min in the copy below limits.
  const std::size_t chunks = (source.size() + kChunk - 1) / kChunk;
  for (auto _ : state) {
    // A chunk per call, as the tensor copies do: the C library copies blocks of 1 MiB and more
    // (a core's second-level cache on AMD) another way, about a fifth slower.
    parallel_for(chunks, 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t chunk = first; chunk != last; ++chunk) {
        const std::size_t begin = chunk * kChunk;
        std::memcpy(target + begin, source.data() + begin, std::min(source.size() - begin, kChunk));
      }
    });
    // Makes the compiler treat the copied bytes as observed, since nothing else reads the target.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

// The statistic is a template argument, so each instance calls one fixed function, and its result
// is kept alive so the call cannot be dropped.
template <double (*Statistic)(const ffi::Tensor&)>
void StatisticBench(benchmark::State& state, DType dtype) {
  const ffi::Tensor& tensor = data_for(dtype).flat;
  for (auto _ : state) benchmark::DoNotOptimize(Statistic(tensor));
  state.SetBytesProcessed(state.iterations() * bytes_of(tensor));
}

void StackBench(benchmark::State& state, DType dtype, bool last_axis) {
  const auto& parts = data_for(dtype).parts;
  // An axis equal to the rank adds the new dimension after the existing ones. For the 2-D parts
  // that is axis 2, which interleaves single elements of the four parts; axis 0 lays whole parts
  // one after another.
  const std::uint64_t axis = last_axis ? parts[0].rank() : 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The result is made and destroyed within the timed loop, so obtaining its buffer counts here,
    // while the memcpy baseline reuses one target.
    auto stacked = tensor_stack(parts, axis).value();
    bytes = bytes_of(stacked);
    benchmark::DoNotOptimize(stacked.raw().buffer.value);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void ToContiguousTransposedBench(benchmark::State& state, DType dtype) {
  // The transpose happens once before the loop, so only the copy into row-major order is timed.
  auto transposed = tensor_transpose(data_for(dtype).square, 0, 1).value();
  for (auto _ : state) {
    auto copy = tensor_to_contiguous(transposed);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(transposed));
}

// Which baseline each measurement is compared with.
struct Entry {
  std::string name;
  std::string baseline;
  // Wanted fraction of the baseline's throughput, 0.8 being 80%; 0 means no goal and prints as a
  // dash.
  double goal;
};

// The names pushed into the table must equal the registered ones, because main joins the two by
// name and silently leaves out a row without a match.
void register_all(std::vector<Entry>& table) {
  for (DType dtype : {DType::F32, DType::U8}) {
    const std::string type(dtype_name(dtype));
    const std::string read = "read_baseline/" + type;
    const std::string copy = "memcpy_baseline/" + type;
    auto add = [&](const std::string& name, auto&& function) {
      // Throughput is taken over wall-clock time, because the work is spread over pool threads
      // that the calling thread's CPU time would not show.
      benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    // The type is captured by value, since the benchmarks run after this function has returned.
    add(read, [dtype](benchmark::State& s) { ReadBaseline(s, dtype); });
    add(copy, [dtype](benchmark::State& s) { MemcpyBaseline(s, dtype); });
    add("tensor_max_abs/" + type, [dtype](benchmark::State& s) { StatisticBench<tensor_max_abs>(s, dtype); });
    add("tensor_mean/" + type, [dtype](benchmark::State& s) { StatisticBench<tensor_mean>(s, dtype); });
    add("tensor_rms/" + type, [dtype](benchmark::State& s) { StatisticBench<tensor_rms>(s, dtype); });
    add("tensor_stack_axis0/" + type, [dtype](benchmark::State& s) { StackBench(s, dtype, false); });
    add("tensor_stack_last_axis/" + type, [dtype](benchmark::State& s) { StackBench(s, dtype, true); });
    add("tensor_to_contiguous_transposed/" + type,
        [dtype](benchmark::State& s) { ToContiguousTransposedBench(s, dtype); });
    table.push_back({"tensor_max_abs/" + type, read, 0.8});
    table.push_back({"tensor_mean/" + type, read, 0.8});
    table.push_back({"tensor_rms/" + type, read, 0.8});
    table.push_back({"tensor_stack_axis0/" + type, copy, 0.6});
    table.push_back({"tensor_stack_last_axis/" + type, copy, 0.6});
    table.push_back({"tensor_to_contiguous_transposed/" + type, copy, 0.0});
  }
}

// Keeps each run's throughput so the fractions can be printed after the run. With
// --benchmark_repetitions the median of the repetitions is used.
class FractionReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // With repetitions the library also reports mean, deviation and similar aggregates; of these
      // only the median gets through.
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end()) continue;
      // The function name lacks suffixes such as "/real_time" that the full run name carries, so
      // it matches the names in the table.
      const std::string name = run.run_name.function_name;
      // A single run overwrites the one before it until a median is known; from then on only
      // another median replaces the value.
      if (median || !from_median.contains(name)) throughput[name] = found->second.value;
      if (median) from_median.insert(name);
    }
    // The base class prints the usual console lines, so every run is passed on, including those
    // skipped above.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> throughput;
  std::set<std::string> from_median;
};

}  // namespace
}  // namespace kestrix

int main(int argc, char** argv) {
  using namespace kestrix;
  benchmark::Initialize(&argc, argv);
  std::vector<Entry> table;
  register_all(table);
  FractionReporter reporter;
  // The reporter is filled during this call, so the table can only be built afterwards.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::map<std::string, double> by_name;
  for (const auto& [name, value] : reporter.throughput) by_name[name] = value;
  fmt::print("\n{} elements, {} worker threads\n", element_total(), worker_pool_size());
  fmt::print("{:<40} {:>10} {:>22} {:>9} {:>6}\n", "measurement", "GB/s", "baseline", "fraction", "goal");
  for (const Entry& entry : table) {
    const auto value = by_name.find(entry.name);
    const auto baseline = by_name.find(entry.baseline);
    // A filter on the command line or a failed run can leave either side without a figure; such a
    // row is skipped, which also avoids dividing by a missing baseline.
    if (value == by_name.end() || baseline == by_name.end()) continue;
    // A copy at 30 GB/s against a baseline of 40 GB/s gives 0.75, printed as 75%. The goal is only
    // shown beside it and does not affect the exit code.
    const double fraction = value->second / baseline->second;
    fmt::print("{:<40} {:>10.2f} {:>15} {:>6.2f} {:>9.0f}% {:>6}\n", entry.name, value->second / 1e9,
               entry.baseline, baseline->second / 1e9, fraction * 100,
               entry.goal > 0 ? fmt::format("{:.0f}%", entry.goal * 100) : std::string("-"));
  }
  benchmark::Shutdown();
  return 0;
}
