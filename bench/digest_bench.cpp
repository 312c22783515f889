// Hashing a binary as a load checks it: a 256 MiB file (in the page cache after the first pass)
// read in blocks, and the same content held in memory, as a download is. Each runs bare and inside
// an interrupt check whose wait hooks release and take back a mutex, as the bindings release and
// take back the interpreter lock around the blocks after the first: that must cost next to nothing.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/os/files.hpp"
#include "scratch_folder.hpp"

namespace {

constexpr std::size_t kBinaryBytes = std::size_t{256} << 20;

kestrix::Bytes content() {
  kestrix::Bytes bytes(kBinaryBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) % 251);
  return bytes;
}

// The interpreter lock as the bindings hold it: taken outside waits, given up inside them.
std::mutex interpreter;
void give_up() {
  interpreter.unlock();
}
void take_back() {
  interpreter.lock();
}
bool never() {
  return false;
}

// Arg 0: no interrupt check; 1: a check with hooks that give up a lock during the wait.
struct Entry {
  explicit Entry(std::int64_t waits) {
    if (waits == 0) return;
    interpreter.lock();
    scope.emplace(never, kestrix::WaitHooks{give_up, take_back});
  }
  ~Entry() {
    if (!scope) return;
    scope.reset();
    interpreter.unlock();
  }
  std::optional<kestrix::CommandScope> scope;
};

void BM_HashFile(benchmark::State& state) {
  kestrix::bench::ScratchFolder scratch;
  const std::filesystem::path path = scratch.path() / "binary.so";
  if (!kestrix::write_atomically(path, content())) {
    state.SkipWithError("cannot write the binary");
    return;
  }
  auto file = kestrix::open_regular_file(path);
  if (!file) {
    state.SkipWithError(file.error().message.c_str());
    return;
  }
  Entry entry(state.range(0));
  for (auto _ : state) {
    auto digest = kestrix::sha256_hex_of_file(*file, path, kBinaryBytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBinaryBytes));
}
BENCHMARK(BM_HashFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashBytes(benchmark::State& state) {
  const kestrix::Bytes bytes = content();
  Entry entry(state.range(0));
  for (auto _ : state) {
    auto digest = kestrix::sha256_hex_in_blocks(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBinaryBytes));
}
BENCHMARK(BM_HashBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
