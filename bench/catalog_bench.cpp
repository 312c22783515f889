// Writing and reading a release catalog as the number of published files grows: both are one pass
// over the checksums, so the time per file stays flat from ten thousand files to half a million.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "scratch_folder.hpp"

namespace {

// A catalog of `files` binaries, each with its SHA-256.
kestrix::ReleaseCatalog catalog_of(std::int64_t files) {
  kestrix::ReleaseCatalog catalog{"large", "1.0.0", "1.0.0", "Vennoak/Kestrix", {}};
  const std::string digest(64, 'a');
  for (std::int64_t i = 0; i < files; ++i) {
    catalog.checksums.emplace_hint(catalog.checksums.end(),
                                   "tool" + std::to_string(10'000'000 + i) + "_action-1.0.0-linux-x86_64.so",
                                   digest);
  }
  return catalog;
}

// A file's line in the catalog: its name and digest, quoted, with indentation and punctuation.
constexpr std::uint64_t kLineBytes =
    std::string_view{"tool10000000_action-1.0.0-linux-x86_64.so"}.size() + 64 + 12;
// The largest catalog measured: an installation writes none larger than kMostCatalogBytes (64 MiB,
// room for over half a million files), and a million files of these names would be 117 MB. A
// larger one is refused ("would be larger than 64 MiB"), so it measures nothing.
constexpr std::int64_t kMostFiles = 500'000;
static_assert(kMostFiles * kLineBytes < kestrix::kMostCatalogBytes, "the largest catalog must fit the bound");

// Ten thousand files to half a million; the work is counted per file.
void catalog_sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(10'000)->Arg(100'000)->Arg(kMostFiles)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

void count_files(benchmark::State& state) {
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WriteCatalog(benchmark::State& state) {
  const kestrix::ReleaseCatalog catalog = catalog_of(state.range(0));
  kestrix::bench::ScratchFolder root;
  for (auto _ : state) {
    if (auto written = kestrix::write_catalog(catalog, root.path()); !written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
  }
  count_files(state);
}
BENCHMARK(BM_WriteCatalog)->Apply(catalog_sizes);

void BM_ReadCatalog(benchmark::State& state) {
  const kestrix::ReleaseCatalog catalog = catalog_of(state.range(0));
  kestrix::bench::ScratchFolder root;
  if (auto written = kestrix::write_catalog(catalog, root.path()); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = kestrix::read_catalog(root.path(), "large", "1.0.0");
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  count_files(state);
}
BENCHMARK(BM_ReadCatalog)->Apply(catalog_sizes);

}  // namespace

BENCHMARK_MAIN();
