// The cost of `kestrix check` as a pipeline grows: the whole command as run_cli runs it (reading
// the file, parsing, validation, loading the one action from a cache, the shape evaluation, the
// flow walk and the report, or the diagnostics of a failing file), with standard output and standard
// error going to /dev/null. Each case runs at two sizes; the time per item (the items/s counter,
// and the fitted complexity) stays flat when the cost is linear in the size.
//
// Check/Flows/N: N flows, each reading the variable the flow before tapped, so the execution plan
// has N stages of one flow each and the environment of variables grows with every flow.
// Check/IfFlows/N: the same with an if in every flow.
// Check/Steps/N: one flow of N action steps, each tapping its result and handing the tap on as an
// argument of the next step.
// Check/DeepIf/N: one flow whose if nests N levels deep in its else arms, with an action in every
// then arm: a shape coverage row at every level, at a location of up to 3N parts.
// Check/DeepTypeFlows/N: a parameter of a Composite nested 5,000 deep, read by N flows that each hand
// it to the action: the type is described once, and each call costs a copy of its description (the
// action takes it over; each list in pooled storage of its own) and the release of it, a few
// nanoseconds a level.
// Check/DeeperTypeFlows/N: the same with a Composite nested 20,000 deep: 40,001 lists a call.
// Check/FailingLines/N: N plugin lines without a version, each one coded syntax report.
// Check/LongLine/N: one line of N bytes of action steps with an error at its very end.
//
// Everything the command reads or writes lies under one temporary folder (HOME, both cache roots,
// the working folder); the no-op fixture action is installed there as fx/1.0.0/same.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrix/pipeline/cli/entry.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/pipeline/store/identity.hpp"
#include "kestrix/pipeline/store/installation.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/os/files.hpp"
#include "kestrix/support/platform.hpp"

namespace {

using namespace kestrix;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "check_bench: %s\n", what.c_str());
  std::abort();
}

// The temporary folder with the fixture action installed; removed at exit.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/kestrix-check-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("cannot make a temporary folder");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("KESTRIX_ACTIONS_PATH", (root_ / "actions").c_str(), 1);
    ::setenv("KESTRIX_PLUGINS_PATH", (root_ / "plugins").c_str(), 1);
    ::unsetenv("KESTRIX_REPO");
    std::filesystem::current_path(root_ / "work");
    install_fixture();
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path file(const std::string& name) const { return root_ / "work" / name; }

 private:
  void install_fixture() {
    const auto identity = canonical_identity("fx", "1.0.0", "same", kPlatform);
    if (!identity) fail(identity.error());
    auto bytes = read_file(KESTRIX_CHECK_FIXTURE_NOOP, kMostBinaryBytes);
    if (!bytes) fail(bytes.error().message);
    const std::string sha = sha256_hex(*bytes);
    ReleaseCatalog catalog{"fx", "1.0.0", "1.0.0", "Vennoak/Kestrix", {}};
    catalog.checksums[artifact_asset_name(*identity)] = sha;
    const auto download = [&] { return CheckedDownload{*bytes, sha}; };
    const auto receipt = [&] {
      return ArtifactReceipt{{}, identity->fields(), "1.0.0", "Vennoak/Kestrix", sha};
    };
    auto installed = install_cache_entry(root_ / "actions", *identity,
                                         {.binary = {.sha256 = sha, .download = download},
                                          .documentation = std::nullopt,
                                          .receipt = receipt,
                                          .catalog = catalog},
                                         /*force=*/true);
    if (!installed) fail(installed.error());
  }

  std::filesystem::path root_;
};

Sandbox& sandbox() {
  static Sandbox made;
  return made;
}

// Standard output and standard error of the command, both to /dev/null.
class NullConsole {
 public:
  NullConsole() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail("cannot open /dev/null");
  }
  NullConsole(const NullConsole&) = delete;
  NullConsole& operator=(const NullConsole&) = delete;
  ~NullConsole() { ::close(fd_); }

  render::Console console() const {
    return {render::OutputStream::to_descriptor(fd_), render::OutputStream::to_descriptor(fd_)};
  }

 private:
  int fd_;
};

std::filesystem::path written(const std::string& name, const std::string& text) {
  const std::filesystem::path path = sandbox().file(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// N flows, each reading the variable the flow before tapped.
std::string flows_pipeline(std::size_t flows) {
  std::string text = "import fx/1.0.0 as fx\naccept Tensor $v0\n";
  for (std::size_t i = 1; i <= flows; ++i) {
    text += "$v" + std::to_string(i - 1) + " >> fx.same >> $v" + std::to_string(i) + "\n";
  }
  return text + "$v" + std::to_string(flows) + " >> emit\n";
}

// The same with an if in every flow.
std::string if_flows_pipeline(std::size_t flows) {
  std::string text = "import fx/1.0.0 as fx\naccept Tensor $v0\n";
  for (std::size_t i = 1; i <= flows; ++i) {
    const std::string previous = "$v" + std::to_string(i - 1);
    text += previous + " >> if (" + previous + ".mean > 0) { fx.same } >> $v" + std::to_string(i) + "\n";
  }
  return text + "$v" + std::to_string(flows) + " >> emit\n";
}

std::string steps_pipeline(std::size_t steps) {
  std::string text = "import fx/1.0.0 as fx\naccept Tensor $t\n$t >> fx.same >> $s0";
  for (std::size_t i = 1; i < steps; ++i) {
    text += "\n  >> fx.same(k=$s" + std::to_string(i - 1) + ") >> $s" + std::to_string(i);
  }
  return text + "\n  >> emit\n";
}

std::string deep_if_pipeline(std::size_t levels) {
  std::string text = "import fx/1.0.0 as fx\naccept Tensor $x\n$x >> ";
  for (std::size_t i = 0; i < levels; ++i) text += "if ($x.mean < 0) { fx.same } else {\n";
  text += "fx.same\n";
  for (std::size_t i = 0; i < levels; ++i) text += "}\n";
  return text + " >> emit(\"out\")\n";
}

template <std::size_t kDepth>
std::string deep_type_flows_pipeline(std::size_t flows) {
  std::string text = "import fx/1.0.0 as fx\naccept ";
  for (std::size_t i = 0; i < kDepth; ++i) text += "Composite[";
  text += "Tensor[2, 3]" + std::string(kDepth, ']') + " $x\n";
  for (std::size_t i = 0; i < flows; ++i) text += "$x >> fx.same >> emit(\"o" + std::to_string(i) + "\")\n";
  return text;
}

std::string failing_lines_pipeline(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "plugin a" + std::to_string(i) + "\n";
  return text;
}

// One line of about `bytes` bytes whose last step is not closed.
std::string long_line_pipeline(std::size_t bytes) {
  std::string text = "import fx/1.0.0 as fx\naccept Tensor $t\n$t";
  while (text.size() < bytes) text += " >> fx.same";
  return text + " >> fx.same(\n";
}

// One case: `kestrix check` of the pipeline `make` writes for the size the benchmark runs at.
void Check(benchmark::State& state, const char* file, std::string (*make)(std::size_t), int expected_code) {
  const std::filesystem::path path = written(file, make(static_cast<std::size_t>(state.range(0))));
  const NullConsole null;
  for (auto _ : state) {
    render::Console console = null.console();
    const int code = cli::run_cli_main({"kestrix", "check", path.native()}, console);
    if (code != expected_code) fail("check of " + path.native() + " ended with " + std::to_string(code));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(Check, Flows, "flows.kest", flows_pipeline, 0)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, IfFlows, "if_flows.kest", if_flows_pipeline, 0)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, Steps, "steps.kest", steps_pipeline, 0)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, DeepIf, "deep_if.kest", deep_if_pipeline, 0)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, DeepTypeFlows, "deep_type_flows.kest", deep_type_flows_pipeline<5'000>, 0)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, DeeperTypeFlows, "deeper_type_flows.kest", deep_type_flows_pipeline<20'000>, 0)
    ->Arg(2'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, FailingLines, "failing.kest", failing_lines_pipeline, 1)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(Check, LongLine, "long.kest", long_line_pipeline, 1)
    ->Arg(5'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
