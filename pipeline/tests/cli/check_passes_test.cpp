// The passes of `kestrix check` against shape fixture actions in a temporary cache: one small
// pipeline per way a check can fail, with what it shows and returns, and what a passing check hands
// to its report.

#include "kestrix/pipeline/cli/check/check_passes.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "check_support.hpp"
#include "flow_walk.hpp"

namespace kestrix::cli {

void PrintTo(const Diagnostic& d, std::ostream* out) {
  *out << "\n  " << d.code << " \"" << d.message << "\" at (" << d.span.start << "," << d.span.end << ")";
  for (const auto& label : d.labels) {
    *out << "\n    " << (label.color == LabelColor::Red ? "red" : "blue") << " (" << label.span.start << ","
         << label.span.end << ") \"" << label.message << "\"";
  }
  for (const auto& help : d.help) *out << "\n    help: \"" << help << "\"";
}

void PrintTo(const FlowSummary& s, std::ostream* out) {
  *out << "#" << s.number << " " << s.input << " [";
  for (const auto& step : s.chain) *out << step << "; ";
  *out << "] -> " << s.output;
}

namespace {

using testing::install_check_fixtures;
using testing::RuntimeSandbox;
using Lines = std::vector<std::string>;

constexpr std::string_view kImports = "import fx/1.0.0 as fx\n";
constexpr std::size_t P = kImports.size();  // where the lines after the imports start

class CheckPasses : public ::testing::Test {
 protected:
  void SetUp() override { install_check_fixtures(sandbox_); }

  static CheckOutcome check(std::string_view source) {
    return check_source(std::string(source), "flows.kest", std::nullopt, std::nullopt);
  }

  RuntimeSandbox sandbox_;
};

struct FailureCase {
  std::string what;
  std::string source;
  std::string rule;
  std::vector<Diagnostic> diagnostics;
  Lines lines;
  std::string error;
};

Diagnostic one_label(std::string code, std::string message, Span span, std::string label, std::string help) {
  return Diagnostic{std::move(code), std::move(message), span, {{span, std::move(label), LabelColor::Red}},
                    {std::move(help)}};
}

std::string with_imports(std::string_view rest) {
  return std::string(kImports) + std::string(rest);
}

const std::string kSsaHelp = "Kestrix pipelines enforce strict Single Static Assignment (SSA) and emit rules.";
const std::string kDefaultHelp = "Change the declared type, drop the default, or use a matching default value.";

std::vector<FailureCase> failure_cases() {
  std::vector<FailureCase> cases;
  // The parser goes on after a plugin without a version, and stops at the first other error.
  const std::string no_version = "Plugin version is required; use plugin name/version or plugin name/latest";
  cases.push_back({"three syntax errors",
                   "plugin a\nplugin b\nx >> }",
                   "Kestrix Syntax Verification",
                   {Diagnostic{"E001", "Syntax error: " + no_version, {0, 9}, {{{0, 9}, no_version}}, {}},
                    Diagnostic{"E001", "Syntax error: " + no_version, {9, 18}, {{{9, 18}, no_version}}, {}},
                    Diagnostic{"E001",
                               "Syntax error: Unexpected character '}'",
                               {23, 24},
                               {{{23, 24}, "Unexpected character '}'"}},
                               {"Expected: '#', '$', '/'"}}},
                   {"[bold red]✗ Check failed:[/] Found 3 syntax error(s) in [dim]flows.kest[/]."},
                   "Syntax validation failed"});
  {
    // The label goes on the first $count outside comment lines that is not the start of $counter.
    const std::string text = "Compile error: $count is written to by multiple flows: parameter '$count', fx/same.";
    cases.push_back({"single assignment",
                     "// $count is tapped below\naccept Tensor $counter\naccept Tensor $count\n"
                     "$counter >> fx.same >> $count\n",
                     "Kestrix Semantic & SSA Verification",
                     {one_label("E002", text, {63, 69}, text, kSsaHelp)},
                     {"[bold red]✗ Check failed:[/] Semantic error in [dim]flows.kest[/]: " + text},
                     "Semantic validation failed"});
  }
  {
    const std::string text =
        "Compile error: 'emit' cannot be called inside a nested sub-flow (loops or branches); emit the result "
        "from the top-level flow instead.";
    cases.push_back({"emit in a loop",
                     "emitter >> each ($x) { emit }\n",
                     "Kestrix Semantic & SSA Verification",
                     {one_label("E002", text, {23, 27}, text, kSsaHelp)},
                     {"[bold red]✗ Check failed:[/] Semantic error in [dim]flows.kest[/]: " + text},
                     "Semantic validation failed"});
  }
  cases.push_back({"import table",
                   "import fx/1.0.0 as a\nimport fx/2.0.0 as a\na.same\n",
                   "",
                   {},
                   {},
                   "Conflicting import namespace 'a'; use distinct aliases for multiple versions"});
  cases.push_back({"plugin loading", "plugin ghost/1.0.0\n", "", {}, {}, "Verified plugin ghost/1.0.0 (linux-x86_64) is missing; run kestrix prep"});
  cases.push_back(
      {"action through an alias that is not cached",
       with_imports("accept Tensor $t\n$t >> fx.same >> fx.blur >> emit\n"),
       "",
       {one_label("E003", "Cannot resolve or verify action 'fx/blur': Verified binary for fx/1.0.0/blur "
                  "(linux-x86_64) is missing; run kestrix prep or install",
                  {P + 34, P + 41},
                  "Dependencies for action 'fx/blur' could not be verified",
                  "Run 'kestrix prep flows.kest' first to download and prepare required action binaries before "
                  "running check.")},
       {"[bold red]✗ Check failed:[/] Cannot prepare action '[bold]fx/blur[/]'.",
        "[yellow]Tip:[/] Run [bold cyan]kestrix prep flows.kest[/] to install required actions."},
       "Action dependency validation failed"});
  cases.push_back({"string default of an integer argument",
                   "accept Tensor $t\naccept IntArg $rate = \"x\"\n$t >> emit\n",
                   "",
                   {one_label("E007",
                              "Parameter '$rate' is declared as IntArg but cannot hold its default value "
                              "Some(String(\"x\"))",
                              {31, 36}, "Default Some(String(\"x\")) is incompatible with declared type IntArg",
                              kDefaultHelp)},
                   {"[bold red]✗ Check failed:[/] Parameter '$rate' default is incompatible with its declared type "
                    "in [dim]flows.kest[/]."},
                   "Parameter type error"});
  cases.push_back({"number default of a tensor",
                   "accept Tensor[2, *] $t = 3\n$t >> emit\n",
                   "",
                   {one_label("E007",
                              "Parameter '$t' is declared as Tensor[2, *] but cannot hold its default value "
                              "Some(Int(3))",
                              {20, 22}, "Default Some(Int(3)) is incompatible with declared type Tensor[2, *]",
                              kDefaultHelp)},
                   {"[bold red]✗ Check failed:[/] Parameter '$t' default is incompatible with its declared type in "
                    "[dim]flows.kest[/]."},
                   "Parameter type error"});
  cases.push_back({"variable the shape evaluation does not know",
                   with_imports("$ghost >> fx.same >> emit\nfx.same >> $ghost\n"),
                   "",
                   {},
                   {},
                   "Flow 1/step 1: variable '$ghost' is unavailable"});
  cases.push_back(
      {"argument parameter piped",
       "accept IntArg $rate = 3\n$rate >> emit\n",
       "",
       {one_label("E007", "Parameter '$rate' is an argument value and cannot be piped through an action chain",
                  {14, 19}, "Argument parameters only flow into action arguments, e.g. resample(rate=$rate)",
                  "Use a Scalar, Tensor, Image, Audio, Bytes, or Composite parameter for values that flow.")},
       {"[bold red]✗ Check failed:[/] Argument parameter '$rate' cannot flow in [dim]flows.kest[/]."},
       "Argument parameter flow error"});
  {
    // "Produces" sits on the step before, the red label on the refusing action, both as written.
    const Span picture{P + 26, P + 36};
    const Span tensor_only{P + 40, P + 54};
    cases.push_back(
        {"image into a tensor action",
         with_imports("accept Image $img\n$img >> fx.picture >> fx.tensor_only >> emit\n"),
         "",
         {Diagnostic{"E005",
                     "Data type mismatch: 'fx/tensor_only' requires input type Tensor, but previous step produces Image",
                     tensor_only,
                     {{picture, "Produces Image", LabelColor::Blue},
                      {tensor_only, "Action 'fx/tensor_only' get_input_type() returned Tensor", LabelColor::Red}},
                     {"Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing."}}},
         {"[bold red]✗ Check failed:[/] Type mismatch at step 'fx/tensor_only' in [dim]flows.kest[/]."},
         "Type mismatch error"});
  }
  {
    // Without a previous step both labels point at the action, whose input is its first argument.
    const Span tensor_only{P + 18, P + 32};
    cases.push_back(
        {"image argument into a tensor action",
         with_imports("accept Image $img\nfx.tensor_only($img) >> emit\n"),
         "",
         {Diagnostic{"E005",
                     "Data type mismatch: 'fx/tensor_only' requires input type Tensor, but previous step produces Image",
                     tensor_only,
                     {{tensor_only, "Produces Image", LabelColor::Blue},
                      {tensor_only, "Action 'fx/tensor_only' get_input_type() returned Tensor", LabelColor::Red}},
                     {"Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing."}}},
         {"[bold red]✗ Check failed:[/] Type mismatch at step 'fx/tensor_only' in [dim]flows.kest[/]."},
         "Type mismatch error"});
  }
  return cases;
}

TEST_F(CheckPasses, EveryWayToFailShowsAndReturnsItsOwnTexts) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.what);
    const CheckOutcome outcome = check(c.source);
    ASSERT_FALSE(outcome.has_value());
    const CheckFailure& failure = outcome.error();
    EXPECT_EQ(failure.rule, c.rule);
    EXPECT_EQ(failure.diagnostics, c.diagnostics);
    EXPECT_EQ(failure.lines, c.lines);
    EXPECT_EQ(failure.error, c.error);
  }
}

}  // namespace
}  // namespace kestrix::cli
