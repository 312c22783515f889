// The passes of `kestrix check` against shape fixture actions in a temporary cache: one small
// pipeline per way a check can fail, with what it shows and returns, and what a passing check hands
// to its report.

#include "check/check_passes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <tuple>

#include "check/flow_findings.hpp"
#include "check_support.hpp"
#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix::cli {

// GoogleTest finds this overload by argument-dependent lookup when a comparison of flow summaries
// fails. It therefore sits in the named namespace: that lookup would miss it inside the unnamed
// one below, and a failure would no longer print in this form.
void PrintTo(const FlowSummary& s, std::ostream* out) {
  *out << "#" << s.number << " " << s.input << " [";
  // Every step is followed by "; ", the last one too, so the first flow of the passing check below
  // prints as #1 $frames[0:2, :] [fx/same; $half; ] -> $half.
  for (const auto& step : s.chain) *out << step << "; ";
  *out << "] -> " << s.output;
}

namespace {

using render::Diagnostic;
using render::LabelColor;
using render::SourceSpan;
using testing::install_check_fixtures;
using testing::RuntimeSandbox;
using Lines = std::vector<std::string>;

// One line of 22 bytes, line feed included. Expected spans are byte offsets into the whole source,
// so a change to this text moves what follows it.
constexpr std::string_view kImports = "import fx/1.0.0 as fx\n";
// Expected spans are written as P plus an offset into the text after the import, which keeps them
// right if the import line changes length.
constexpr std::size_t P = kImports.size();  // where the lines after the imports start

// GoogleTest builds a new fixture object for each test, so each starts with its own sandbox and
// freshly installed fixture actions, and no test sees files that another one wrote.
class CheckPasses : public ::testing::Test {
 protected:
  // The actions must be in the cache before a check runs. Without them the cases meant to fail on
  // types or shapes would stop earlier, at the E003 report of a missing binary.
  void SetUp() override { install_check_fixtures(sandbox_.actions()); }

  // Checks a text held in memory under the name flows.kest, the name that the expected messages
  // and diagnostics carry; no such file is written. It uses no member, but still needs a live
  // fixture, because the actions it resolves are the ones SetUp installed.
  static CheckOutcome check(std::string_view source) {
    // The first empty option is the cache folder of --path. Left out, the actions are looked up in
    // the default cache, which is where SetUp put them.
    return check_source(std::string(source), "flows.kest", std::nullopt, std::nullopt, read_settings());
  }

  // Must outlive every check of the test, since the cache and the working folder belong to it.
  RuntimeSandbox sandbox_;
};

// One failing pipeline and the complete failure expected for it. An empty rule, diagnostics or
// lines is an expectation too: it says that the check hands over nothing of that kind.
struct FailureCase {
  // Goes into the trace of a failed expectation, so that the case can be told from the others in
  // the loop.
  std::string what;
  std::string source;
  // The title of the section that the failure belongs to, empty where the failure has none. Of the
  // cases below, the syntax and the semantic ones have a title.
  std::string rule;
  std::vector<Diagnostic> diagnostics;
  // Compared as markup, before any rendering, so the style tags are part of the expected text.
  Lines lines;
  // The bare message. The prefix "Error: " that a terminal shows is not part of it.
  std::string error;
};

// A diagnostic of the file flows.kest.
Diagnostic report(std::string code, std::string message, SourceSpan span, std::vector<render::Label> labels,
                  std::vector<std::string> help) {
  // The span given here is the primary one, which sets the position of the report; the labels
  // bring their own spans and may lie elsewhere, as in the type mismatch cases.
  return Diagnostic{render::Severity::Error, std::move(code), std::move(message), "flows.kest", span,
                    std::move(labels),       std::move(help)};
}

// For the common form where the primary span and the one red label cover the same text and there
// is exactly one help line. Reports without help, such as a plugin without a version, have to go
// through report() directly.
Diagnostic one_label(std::string code, std::string message, SourceSpan span, std::string label,
                     std::string help) {
  return report(std::move(code), std::move(message), span, {{span, std::move(label), LabelColor::Red}},
                {std::move(help)});
}

// Every field of the diagnostics, one line each, so that a difference shows where it is.
std::string fields(const std::vector<Diagnostic>& diagnostics) {
  // Stays empty for an empty list, so cases that expect no diagnostics compare against "".
  std::string text;
  for (const Diagnostic& d : diagnostics) {
    // Severity has two spellings here: Error prints as "error" and anything else as "warning".
    // Spans print as start..end with the end exclusive, so $rate at offset 14 reads 14..19.
    text += fmt::format("{} {} [{}] \"{}\" at {}..{}\n",
                        d.severity == render::Severity::Error ? "error" : "warning", d.code, d.source_name,
                        d.message, d.primary.start, d.primary.end);
    // Labels keep their order in the text, so the same labels in another order count as a
    // difference.
    for (const auto& label : d.labels) {
      text += fmt::format("  {} {}..{} \"{}\"\n", label.color == LabelColor::Red ? "red" : "blue",
                          label.span.start, label.span.end, label.message);
    }
    for (const auto& help : d.help) text += fmt::format("  help \"{}\"\n", help);
  }
  return text;
}

// Puts the import line in front, so an offset in the given text moves by P: with P at 22, a name
// at 26 in the text is at 48 in the source that is checked.
std::string with_imports(std::string_view rest) {
  return std::string(kImports) + std::string(rest);
}

// Shared by both E002 cases below: the help is the same whether the rule broken is the single
// assignment or the place of an emit.
const std::string kSsaHelp =
    "Kestrix pipelines enforce strict Single Static Assignment (SSA) and emit rules.";
const std::string kDefaultHelp =
    "Change the declared type, drop the default, or use a matching default value.";

std::vector<FailureCase> failure_cases() {
  std::vector<FailureCase> cases;
  // The parser goes on after a plugin without a version, and stops at the first other error.
  const std::string no_version = "Plugin version is required; use plugin name/version or plugin name/latest";
  // The two plugin spans include the line feed, hence 0..9 and 9..18 for eight visible characters
  // each. The third line starts at 18, which puts the brace at 23..24. All three reports count
  // towards the total in the printed line.
  cases.push_back({"three syntax errors",
                   "plugin a\nplugin b\nx >> }",
                   "Kestrix Syntax Verification",
                   {report("E001", "Syntax error: " + no_version, {0, 9}, {{{0, 9}, no_version}}, {}),
                    report("E001", "Syntax error: " + no_version, {9, 18}, {{{9, 18}, no_version}}, {}),
                    one_label("E001", "Syntax error: Unexpected character '}'", {23, 24},
                              "Unexpected character '}'", "Expected: '#', '$', '/'")},
                   {"[bold red]✗ Check failed:[/] Found 3 syntax error(s) in [dim]flows.kest[/]."},
                   "Syntax validation failed"});
  {
    // The label goes on the first $count outside comment lines that is not the start of $counter.
    const std::string text =
        "Compile error: $count is written to by multiple flows: parameter '$count', fx/same.";
    cases.push_back({"single assignment",
                     "// $count is tapped below\naccept Tensor $counter\naccept Tensor $count\n"
                     "$counter >> fx.same >> $count\n",
                     "Kestrix Semantic & SSA Verification",
                     {one_label("E002", text, {63, 69}, text, kSsaHelp)},
                     {"[bold red]✗ Check failed:[/] Semantic error in [dim]flows.kest[/]: " + text},
                     "Semantic validation failed"});
  }
  {
    // This text is expected three times: as the message, as the label and at the end of the
    // printed line.
    const std::string text =
        "Compile error: 'emit' cannot be called inside a nested sub-flow (loops or branches); emit the "
        "result "
        "from the top-level flow instead.";
    // The source starts with "emitter" so that a search for the bare letters would hit offset 0.
    // The label has to go on the whole word inside the loop, at 23..27.
    cases.push_back({"emit in a loop",
                     "emitter >> each ($x) { emit }\n",
                     "Kestrix Semantic & SSA Verification",
                     {one_label("E002", text, {23, 27}, text, kSsaHelp)},
                     {"[bold red]✗ Check failed:[/] Semantic error in [dim]flows.kest[/]: " + text},
                     "Semantic validation failed"});
  }
  // Both imports claim the alias a, and the check ends there with the error text alone: no
  // diagnostic is drawn and no line printed.
  cases.push_back({"import table",
                   "import fx/1.0.0 as a\nimport fx/2.0.0 as a\na.same\n",
                   "",
                   {},
                   {},
                   "Conflicting import namespace 'a'; use distinct aliases for multiple versions"});
  // Nothing in the fixture provides a plugin named ghost, so loading fails before any flow is
  // looked at.
  cases.push_back({"plugin loading",
                   "plugin ghost/1.0.0\n",
                   "",
                   {},
                   {},
                   "Verified plugin ghost/1.0.0 (linux-x86_64) is missing; run kestrix prep"});
  // The first 17 bytes after the import are the accept line, then "$t >> fx.same >> " takes
  // another 17, which gives P + 34 for fx.blur. The label covers the alias form in the source,
  // while the messages use the resolved name fx/blur.
  cases.push_back(
      {"action through an alias that is not cached",
       with_imports("accept Tensor $t\n$t >> fx.same >> fx.blur >> emit\n"),
       "",
       {one_label(
           "E003",
           "Cannot resolve or verify action 'fx/blur': Verified binary for fx/1.0.0/blur "
           "(linux-x86_64) is missing; run kestrix prep or install",
           {P + 34, P + 41}, "Dependencies for action 'fx/blur' could not be verified",
           "Run 'kestrix prep flows.kest' first to download and prepare required action binaries before "
           "running check.")},
       {"[bold red]✗ Check failed:[/] Cannot prepare action '[bold]fx/blur[/]'.",
        "[yellow]Tip:[/] Run [bold cyan]kestrix prep flows.kest[/] to install required actions."},
       "Action dependency validation failed"});
  // The label goes on the parameter's name, not on its default: 17 bytes for the first line and 14
  // for "accept IntArg " give 31..36.
  cases.push_back(
      {"string default of an integer argument",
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
  cases.push_back(
      {"number default of a tensor",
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
  // The second flow does assign $ghost, but the first one reads it earlier. Flows are evaluated in
  // order, so a later assignment does not make the variable available.
  cases.push_back({"variable the shape evaluation does not know",
                   with_imports("$ghost >> fx.same >> emit\nfx.same >> $ghost\n"),
                   "",
                   {},
                   {},
                   "Flow 1/step 1: variable '$ghost' is unavailable"});
  // The label is on the declaration at 14..19, not on the use in the flow, because the declared
  // type is what keeps the value from being piped.
  cases.push_back(
      {"argument parameter piped",
       "accept IntArg $rate = 3\n$rate >> emit\n",
       "",
       {one_label("E007",
                  "Parameter '$rate' is an argument value and cannot be piped through an action chain",
                  {14, 19}, "Argument parameters only flow into action arguments, e.g. resample(rate=$rate)",
                  "Use a Scalar, Tensor, Image, Audio, Bytes, or Composite parameter for values that flow.")},
       {"[bold red]✗ Check failed:[/] Argument parameter '$rate' cannot flow in [dim]flows.kest[/]."},
       "Argument parameter flow error"});
  // "Produces" sits on the step before, the red label on the refusing action, both as written;
  // without a step before, both point at the action, whose input is then its first argument.
  const auto mismatch = [](SourceSpan produced, SourceSpan action) {
    // Blue comes before red, and fields() compares them in that order. The primary span is the
    // refusing action's, so the report's position points there even though the other label may
    // come earlier in the source.
    return report(
        "E005",
        "Data type mismatch: 'fx/tensor_only' requires input type Tensor, but previous step produces Image",
        action,
        {{produced, "Produces Image", LabelColor::Blue},
         {action, "Action 'fx/tensor_only' get_input_type() returned Tensor", LabelColor::Red}},
        {"Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing."});
  };
  const std::string mismatch_line =
      "[bold red]✗ Check failed:[/] Type mismatch at step 'fx/tensor_only' in [dim]flows.kest[/].";
  cases.push_back({"image into a tensor action",
                   with_imports("accept Image $img\n$img >> fx.picture >> fx.tensor_only >> emit\n"),
                   "",
                   {mismatch({P + 26, P + 36}, {P + 40, P + 54})},
                   {mismatch_line},
                   "Type mismatch error"});
  // With the action at the head of the flow there is no earlier step to blame, so both spans are
  // the 14 bytes of fx.tensor_only, after the 18 bytes of the accept line.
  cases.push_back({"image argument into a tensor action",
                   with_imports("accept Image $img\nfx.tensor_only($img) >> emit\n"),
                   "",
                   {mismatch({P + 18, P + 32}, {P + 18, P + 32})},
                   {mismatch_line},
                   "Type mismatch error"});
  return cases;
}

// Runs each source through the passes and compares all five parts of the result with its table
// entry, so a new way to fail needs only a new entry in failure_cases().
TEST_F(CheckPasses, EveryWayToFailShowsAndReturnsItsOwnTexts) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.what);
    const CheckOutcome outcome = check(c.source);
    // Reading error() below requires a failed outcome, so a source that passes ends the whole test
    // here, and the remaining cases do not run.
    ASSERT_FALSE(outcome.has_value());
    const CheckFailure& failure = outcome.error();
    EXPECT_EQ(failure.rule, c.rule);
    // Compared as text rather than as objects: a mismatch then shows the differing line with its
    // span and message.
    EXPECT_EQ(fields(failure.diagnostics), fields(c.diagnostics));
    EXPECT_EQ(failure.lines, c.lines);
    EXPECT_EQ(failure.error, c.error);
  }
}

TEST_F(CheckPasses, AFileThatIsMissingOrCannotBeReadAsText) {
  std::filesystem::create_directories(sandbox_.work() / "folder.kest");
  // The byte e9 opens a three-byte sequence in UTF-8, but the file ends right after it, so the
  // content cannot be decoded.
  kestrix::testing::write_text(sandbox_.work() / "latin1.kest", "x >> caf\xe9");
  const std::tuple<std::string, Lines, std::string> cases[] = {
      {"missing.kest",
       {"[bold red]Error:[/] Pipeline file 'missing.kest' does not exist."},
       "File 'missing.kest' not found"},
      // The name is shown as typed, and cannot open a style.
      {"[red]x.kest",
       {"[bold red]Error:[/] Pipeline file '\\[red]x.kest' does not exist."},
       "File '[red]x.kest' not found"},
      {"folder.kest", {}, "Is a directory (os error 21)"},
      {"latin1.kest", {}, "stream did not contain valid UTF-8"},
  };
  for (const auto& [file, lines, error] : cases) {
    // Goes through the entry point that opens the file, unlike check(), which starts from a text
    // already read. The names are relative to the sandbox's working folder.
    const CheckOutcome outcome = run_check_passes({file, std::nullopt, std::nullopt}, read_settings());
    ASSERT_FALSE(outcome.has_value()) << file;
    EXPECT_EQ(outcome.error().rule, "") << file;
    EXPECT_TRUE(outcome.error().diagnostics.empty()) << file;
    EXPECT_EQ(outcome.error().lines, lines) << file;
    EXPECT_EQ(outcome.error().error, error) << file;
  }
}

// Streams meet actions by payload kind: overlapping kinds pass, and so do a Tensor and a Composite
// either way round; anything meets an action after a step whose output nothing is known about.
TEST_F(CheckPasses, KindsOfTheStreamAgainstTheActionsInputKinds) {
  // The flag says whether the check passes. A Composite gets into fx.tensor_only even when its
  // listed components hold no Tensor, and an Image does so after fx.same("ready", "any"), which
  // leaves the output unknown.
  const std::pair<std::string, bool> cases[] = {
      {"accept Tensor $t\n$t >> fx.stack >> emit\n", true},
      {"accept Composite $c\n$c >> fx.tensor_only >> emit\n", true},
      {"accept Composite[Image, Bytes] $c\n$c >> fx.tensor_only >> emit\n", true},
      {"accept Tensor[2, *] $t\nfx.tensor_only($t[0]) >> emit\n", true},
      {"accept Image $img\n$img >> fx.same(\"ready\", \"any\") >> fx.tensor_only >> emit\n", true},
      {"accept Image $img\n$img >> fx.picture >> emit\n", true},
      {"accept Bytes $b\n$b >> fx.tensor_only >> emit\n", false},
      {"accept Scalar $s\n$s >> fx.stack >> emit\n", false},
      {"accept Audio $a\n$a >> fx.picture >> emit\n", false},
  };
  for (const auto& [source, passes] : cases) {
    const CheckOutcome outcome = check(with_imports(source));
    EXPECT_EQ(outcome.has_value(), passes) << source;
    // The error is read only if the check did fail. A case that passes against its flag is already
    // reported above, and the loop goes on to the next one.
    if (!passes && !outcome) {
      EXPECT_EQ(outcome.error().error, "Type mismatch error") << source;
    }
  }
}

// When an action refuses its input outright, the shape coverage says so and the kinds are not
// checked as well.
TEST_F(CheckPasses, AnInvalidShapeRowTakesThePlaceOfTheKindCheck) {
  // The first flow alone would be a type mismatch. The refusal in the second flow turns that check
  // off, so the passes succeed and hand the invalid row to the report.
  const CheckOutcome outcome = check(
      with_imports("accept Image $img\n$img >> fx.tensor_only >> emit\nfx.same(\"invalid\", \"no\")\n"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(report_has_invalid(outcome->shapes));
}

TEST_F(CheckPasses, WhatAPassingCheckHandsToItsReport) {
  const CheckOutcome outcome = check(with_imports(
      "accept Tensor[4, 3] $frames\n"
      "accept FloatArg $gain = 0.5\n"
      "$frames[0:2, :] >> fx.same(gain=$gain) >> $half\n"
      "$half >> each ($row) { fx.same >> fx.tensor_only } >> fx.same >> $rows\n"
      "$rows >> if ($rows.mean > 1) { fx.same } else { fx.tensor_only } >> emit(\"out\")\n"
      "fx.same($frames) >> route { $frames.mean > 0 => fx.same else => fx.stack } >> emit(name=\"other\")\n"
      "$half >> fx.tensor_only >> emit(\"half\")\n"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().error << fields(outcome.error().diagnostics);
  // Names come in the order of their first call and once each, although fx/same is called in
  // several flows.
  EXPECT_EQ(outcome->called_names, (Lines{"fx/same", "fx/tensor_only", "fx/stack"}));
  EXPECT_EQ(outcome->actions.size(), 3u);
  // A flow that starts with an action has "stream" as its input and that action as its first step.
  // A tap such as $half appears both as the last step and as the output.
  const std::vector<FlowSummary> expected{
      {"$frames[0:2, :]", {"fx/same", "$half"}, "$half", 1},
      {"$half",
       {"each ($row) (parallel, axis 0) { fx/same >> fx/tensor_only }", "fx/same", "$rows"},
       "$rows",
       2},
      {"$rows", {"if/else", "emit(\"out\")"}, "emit(\"out\")", 3},
      {"stream", {"fx/same", "route", "emit(\"other\")"}, "emit(\"other\")", 4},
      {"$half", {"fx/tensor_only", "emit(\"half\")"}, "emit(\"half\")", 5},
  };
  EXPECT_EQ(outcome->flows, expected);
  // One row for each action written, including those in loops and in both arms of a branch; emits
  // have none. By flow that is 1 + 3 + 2 + 3 + 1 = 10.
  EXPECT_EQ(outcome->shapes.rows.size(), 10u);
}

// Failures of the walk that the shape evaluation, which runs first and keeps its own environment,
// always reaches before it in a whole check; the walk still reports each with its own texts.
TEST(FlowWalk, FailuresBehindTheShapeEvaluation) {
  struct Case {
    std::string source;
    // The variables known before the first flow, keyed by name without the dollar sign. An entry
    // holding nullopt gives the same error as no entry at all.
    check_detail::WalkEnv env;
    std::string error;
    std::string diagnostics;
  };
  // An unknown variable at the head of a flow gets a full E004 diagnostic, while one in an
  // argument gives just the error text. The argument is looked at before the action: with no
  // actions loaded, fx.same($x) still fails on $x.
  const Case cases[] = {
      {"$ghost >> emit\n",
       {},
       "Undefined variable error",
       "error E004 [flows.kest] \"Undefined variable access: '$ghost'\" at 0..6\n"
       "  red 0..6 \"Variable '$ghost' is read before being declared or assigned\"\n"
       "  help \"Declare '$ghost' as a parameter with 'accept $ghost' or tap it from an earlier flow.\"\n"},
      {"fx.same($x) >> emit\n", {}, "Variable '$x' not found", ""},
      {"fx.same($x) >> emit\n", {{"x", std::nullopt}}, "Variable '$x' not found", ""},
      {"fx.same >> emit\n", {}, "Action 'fx/same' not loaded", ""},
  };
  for (const Case& c : cases) {
    auto program = parse_pipeline(c.source);
    ASSERT_TRUE(program.has_value()) << c.source;
    // Left empty so that the last case reaches the "not loaded" error, which a whole check would
    // have caught earlier as a missing binary.
    const ActionMap no_actions;
    const ShapeReport no_rows;
    const std::string display_name = "flows.kest";
    // The walk gets the very text that was parsed, since the spans in the program are offsets into
    // it.
    auto walked = check_detail::walk_flows({c.source, display_name, *program, no_actions, no_rows}, c.env);
    ASSERT_FALSE(walked.has_value()) << c.source;
    EXPECT_EQ(walked.error().error, c.error) << c.source;
    EXPECT_EQ(fields(walked.error().diagnostics), c.diagnostics) << c.source;
  }
}

}  // namespace
}  // namespace kestrix::cli
