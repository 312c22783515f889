// Parser throughput on a large generated pipeline, latency of a small one, and the cost of the error
// path (an unterminated string at the very end of the large text).

#include <benchmark/benchmark.h>

#include <string>

#include "kestrix/parser/parse_pipeline.hpp"

namespace {

// One block of realistic pipeline text: imports, parameters, named arguments, sliced references,
// if/route and comments. Every name is numbered so that the whole text also passes validation.
std::string pipeline_chunk(int n) {
  const std::string i = std::to_string(n);
  return "# pipeline section " + i +
         "\n"
         "from vision" +
         i +
         "/1.2.0 import resize, normalize as norm, crop\n"
         "import audio" +
         i +
         "/latest as snd\n"
         "plugin cuda" +
         i +
         "/12.1.0\n"
         "accept Tensor[rank=3] $frames" +
         i +
         "\n"
         "accept Composite[Image[3, *, *], Audio[2, *]] $pair" +
         i + " // paired input\n" + "accept FloatArg $gain" + i +
         " = 0.75\n"
         "$frames" +
         i + "[0:8, ::2][dim=1] >> resize(width=224, height=224, mode=\"bilinear\") >> norm(0.5, 0.25)\n" +
         "  >> if ($frames" + i + ".mean > 0.5) { crop(x=10, y=-4) >> $bright" + i +
         " } else { snd/denoise(level=3) }\n"
         "  >> route {\n"
         "    $pair" +
         i + ".peak >= 1.0 => snd.normalize(target='peak') >> $loud" + i +
         "\n"
         "    $gain" +
         i + " != 0 => { vision" + i + "/blur(sigma=1.5) }\n" + "    else => pass_through\n" + "  } >> $out" +
         i + "\n";
}

std::string pipeline_of_size(std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += pipeline_chunk(n);
  return text;
}

// About 1 KB: one section, then short flows.
std::string small_pipeline() {
  std::string text = pipeline_chunk(0);
  for (int i = 0; text.size() < 1000; ++i) {
    text += "$frames0 >> scale(factor=" + std::to_string(i) + ") >> $scaled" + std::to_string(i) + "\n";
  }
  return text;
}

const std::string& large_pipeline() {
  static const std::string text = pipeline_of_size(2u << 20);
  return text;
}

void parse_or_fail(benchmark::State& state, const std::string& text, bool expect_success) {
  for (auto _ : state) {
    auto result = kestrix::parse_pipeline(text);
    if (result.has_value() != expect_success) {
      state.SkipWithError("unexpected parse outcome");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ParseLargePipeline(benchmark::State& state) {
  parse_or_fail(state, large_pipeline(), true);
}
BENCHMARK(BM_ParseLargePipeline)->Unit(benchmark::kMillisecond);

void BM_ParseSmallPipeline(benchmark::State& state) {
  static const std::string text = small_pipeline();
  state.SetLabel(std::to_string(text.size()) + " bytes");
  parse_or_fail(state, text, true);
}
BENCHMARK(BM_ParseSmallPipeline)->Unit(benchmark::kMicrosecond);

void BM_ParseLargePipelineError(benchmark::State& state) {
  static const std::string text = large_pipeline() + "emit(\"never closed";
  parse_or_fail(state, text, false);
}
BENCHMARK(BM_ParseLargePipelineError)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
