// `kestrix check` through the command line, as a terminal shows it: which stream each part goes
// to, the exit code, and diagnostics drawn against the source.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "check_support.hpp"
#include "cli_test_support.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::cli {
namespace {

using kestrix::testing::ScopedEnv;
using kestrix::testing::write_text;
using testing::install_check_fixtures;
using testing::RuntimeSandbox;

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override { install_check_fixtures(sandbox_.actions()); }

  testing::Outcome check(std::string_view file, std::string_view source, bool styles = false) {
    write_text(sandbox_.work() / file, source);
    return testing::run({"check", std::string(file)}, default_handlers(), 80, styles);
  }

  RuntimeSandbox sandbox_;
  ScopedEnv repository_{"KESTRIX_REPO", std::nullopt};
};

TEST_F(CheckCommand, AMismatchIsDrawnAgainstTheSourceWithAccentsBeforeIt) {
  // The labels sit under the names as written (through the alias), also after a line whose accented
  // letters take two bytes each.
  const auto outcome = check("flows.kest",
                             "import fx/1.0.0 as fx\n"
                             "accept Image $img # l'entr\xc3\xa9\x65 \xc3\xa0 gauche\n"
                             "$img >> fx.picture(note=\"\xc3\xa9t\xc3\xa9\") >> fx.tensor_only >> emit\n");
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "\n✗ Check failed: Type mismatch at step 'fx/tensor_only' in flows.kest.\n");
  EXPECT_EQ(
      outcome.err,
      "error[E005]: Data type mismatch: 'fx/tensor_only' requires input type Tensor, but previous step "
      "produces Image\n"
      " --> flows.kest:3:35\n"
      "  |\n"
      "3 | $img >> fx.picture(note=\"\xc3\xa9t\xc3\xa9\") >> fx.tensor_only >> emit\n"
      "  |         ----------                ^^^^^^^^^^^^^^ Action 'fx/tensor_only' get_input_type() "
      "returned "
      "Tensor\n"
      "  |         |\n"
      "  |         Produces Image\n"
      "  |\n"
      "  = help: Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing.\n"
      "Error: Type mismatch error\n");
}

}  // namespace
}  // namespace kestrix::cli

namespace kestrix::cli {
namespace {

// An error at the end of a 10 MB line is shown in a window of the line: the report stays a few
// lines long instead of drawing the line and its marks in full.
TEST_F(CheckCommand, AnErrorAtTheEndOfAVeryLongLineGivesAShortReport) {
  std::string source = "import fx/1.0.0 as fx\naccept Tensor $t\n$t";
  while (source.size() < 10'000'000) source += " >> fx.same";
  source += " >> fx.same(\n";
  const auto outcome = check("long.kest", source);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_LT(outcome.err.size(), 2'000u) << outcome.err.substr(0, 2'000);
  EXPECT_NE(outcome.err.find("\n3 | ...x.same >> fx.same >> fx.same >> fx.same(\n"), std::string::npos)
      << outcome.err.substr(0, 2'000);
}

TEST_F(CheckCommand, EveryPartGoesToItsStream) {
  struct Case {
    std::string source;
    int code;
    std::string out_start;  // the first line on standard output
    std::string err_first;  // the first line on standard error
    std::string err_last;   // its last line
  };
  const Case cases[] = {
      {"import fx/1.0.0 as fx\naccept Tensor $t\n$t >> fx.same >> emit\n", 0,
       "──────────────────────────────── Pipeline check ────────────────────────────────", "", ""},
      {"plugin a\n", 1, "───────────────────────── Kestrix Syntax Verification ──────────────────────────",
       "error[E001]: Syntax error: Plugin version is required; use plugin name/version or plugin name/latest",
       "Error: Syntax validation failed"},
      {"import fx/1.0.0 as fx\nfx.blur >> emit\n", 1, "",
       "error[E003]: Cannot resolve or verify action 'fx/blur': Verified binary for fx/1.0.0/blur "
       "(linux-x86_64) "
       "is missing; run kestrix prep or install",
       "Error: Action dependency validation failed"},
      {"import fx/1.0.0 as fx\nfx.same(\"invalid\") >> emit\n", 1,
       "──────────────────────────────── Pipeline check ────────────────────────────────",
       "Error: Shape check failed: incompatible action inputs or arguments",
       "Error: Shape check failed: incompatible action inputs or arguments"},
      {"import a/1.0.0 as a\nimport a/2.0.0 as a\n", 1, "",
       "Error: Conflicting import namespace 'a'; use distinct aliases for multiple versions",
       "Error: Conflicting import namespace 'a'; use distinct aliases for multiple versions"},
  };
  for (const Case& c : cases) {
    const auto outcome = check("flows.kest", c.source);
    EXPECT_EQ(outcome.code, c.code) << c.source;
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), c.out_start) << c.source;
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.err_first) << c.source;
    EXPECT_TRUE(outcome.err.ends_with(c.err_last.empty() ? "" : c.err_last + "\n"))
        << c.source << outcome.err;
  }
  // Several reports are set apart by an empty line.
  const auto syntax = check("flows.kest", "plugin a\nplugin b\n");
  EXPECT_NE(syntax.err.find("name/latest\n\nerror[E001]"), std::string::npos) << syntax.err;
  // The E003 verdict names the file as typed, and its tip follows.
  const auto missing = check("flows.kest", "import fx/1.0.0 as fx\nfx.blur >> emit\n");
  EXPECT_EQ(missing.out,
            "\n✗ Check failed: Cannot prepare action 'fx/blur'.\nTip: Run kestrix prep flows.kest to install "
            "required "
            "actions.\n");
}

bool always_interrupted() {
  return true;
}

// Ctrl-C during the check of a large file: the passes stop soon after and print nothing, the
// report is never shown, and the command ends with the interrupt's code.
TEST_F(CheckCommand, AnInterruptedCheckStopsAndPrintsNothing) {
  std::string source = "accept Tensor $x\n";
  for (int i = 0; i < 20'000; ++i) source += "$x >> $v" + std::to_string(i) + "\n";
  CommandScope interrupts(always_interrupted);
  const auto outcome = check("large.kest", source);
  EXPECT_EQ(outcome.code, kInterruptedExitCode);
  EXPECT_EQ(outcome.out.size(), 0u);
  EXPECT_EQ(outcome.err, "");
}

// Pipelines whose coverage report once grew with the square of their size: each is checked in a
// child under a CPU-time limit and a budget of address space, and its report keeps to a few KiB a row,
// the overlong parts shortened and the closing note saying so.
//  - An if nested 2,000 levels deep in the else arms, with an action in every then arm: a coverage
//    row at every level, at a location of up to 6,000 parts (before, hundreds of megabytes and a
//    report of 3 million lines).
//  - A Composite nested 2,000 deep read by 2,000 flows: every row's input and output is that type,
//    whose text is 22,000 characters (before, 600 MB and a report of 1.5 million lines).
TEST_F(CheckCommand, ADeeplyNestedPipelineGivesAReportThatGrowsWithItsDepth) {
  constexpr std::size_t kDepth = 2'000;
  std::string deep_if = "import fx/1.0.0 as fx\naccept Tensor $x\n$x >> ";
  for (std::size_t i = 0; i < kDepth; ++i) deep_if += "if ($x.mean < 0) { fx.same } else {\n";
  deep_if += "fx.same\n";
  for (std::size_t i = 0; i < kDepth; ++i) deep_if += "}\n";
  deep_if += " >> emit(\"out\")\n";
  std::string deep_type = "Tensor";
  for (std::size_t i = 0; i < kDepth; ++i) deep_type = "Composite[" + deep_type + "]";
  deep_type = "import fx/1.0.0 as fx\naccept " + deep_type + " $x\n";
  for (std::size_t i = 0; i < kDepth; ++i) deep_type += fmt::format("$x >> fx.same >> emit(\"o{}\")\n", i);
  struct Case {
    std::string_view name;
    std::string source;
    std::size_t kib_a_row;
    std::string_view headline;
    std::string_view note;
  };
  const Case cases[] = {
      {"deep if", deep_if, 2, "Shape safety: 100.0% (2001/2001 actions verified)",
       "A location of more than 64 parts shows its first 5 and last 4, with … between."},
      {"deep type", deep_type, 8, "Shape safety: 100.0% (2000/2000 actions verified)",
       "A type of more than 1003 characters shows its first 500 and last 500, with ... between."},
  };
  // The processor-time limit catches work that grows with the square of the depth; a sanitizer
  // makes every step many times slower, and the limit with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr rlim_t kCpuSeconds = 900;
#else
  constexpr rlim_t kCpuSeconds = 60;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(sandbox_.work() / "deep.kest", c.source);
    const auto answer = kestrix::testing::answer_in_child(
        [&c] {
          struct rlimit cpu {};
          cpu.rlim_cur = cpu.rlim_max = kCpuSeconds;
          struct rlimit no_core {};
          if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0)
            return std::string("no limit");
          const auto outcome = testing::run({"check", "deep.kest"});
          // The closing note wraps at the console's width.
          std::string flat = outcome.out;
          std::replace(flat.begin(), flat.end(), '\n', ' ');
          const auto has = [&](std::string_view text) { return flat.find(text) != std::string::npos; };
          return fmt::format("code {}, report {}, headline {}, note {}, errors: {}", outcome.code,
                             outcome.out.size() <= kDepth * c.kib_a_row * 1024
                                 ? "within budget"
                                 : fmt::format("{} bytes", outcome.out.size()),
                             has(c.headline), has(c.note), outcome.err);
        },
        std::chrono::seconds(3 * kCpuSeconds),
        kestrix::testing::process_status_kib("VmSize") * 1024 + (std::uint64_t{256} << 20));
    EXPECT_EQ(answer.value_or("no answer"),
              "code 0, report within budget, headline true, note true, errors: ");
  }
}

// Names from the user's file (its name, parameter types, an action's reasons) are printed as they
// are: they can neither open a style nor send an escape sequence.
TEST_F(CheckCommand, InterpolatedValuesNeverTurnIntoStyles) {
  const auto outcome = check("[red]odd.kest",
                             "import fx/1.0.0 as fx\naccept Tensor[rank=2] $x\n"
                             "$x >> fx.same(\"invalid\", \"[bold]wide[/] \x1b[31mred\") >> emit\n",
                             true);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.out.find("[red]odd.kest"), std::string::npos);
  EXPECT_NE(outcome.out.find("$x: Tensor[rank=2]"), std::string::npos);
  EXPECT_NE(outcome.out.find("[bold]wide[/] \xef\xbf\xbd[31mred"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace kestrix::cli
