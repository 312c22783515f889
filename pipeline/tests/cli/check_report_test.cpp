// The report of `kestrix check` as a user sees it: the whole text of a passing check at two console
// widths against expected files, the shape coverage's headline, rows and attention list, and the
// parts of the report that depend on the pipeline (parameters, stages, triggers, the actions table).

#include "check/check_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "check/shape_coverage.hpp"
#include "check_support.hpp"
#include "cli_test_support.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/render/markup.hpp"

namespace kestrix::cli {
namespace {

using kestrix::testing::read_text;
using kestrix::testing::ScopedEnv;
using kestrix::testing::write_text;
using testing::install_check_fixtures;
using testing::RuntimeSandbox;
using Lines = std::vector<std::string>;

// The golden pipeline: two flows that start together, an each loop, an if and a route.
constexpr std::string_view kGolden =
    "# Frames in, a preview and statistics out.\n"
    "import fx/1.0.0 as fx\n"
    "accept Tensor[8, 4] $frames\n"
    "accept StrArg $mode = \"fast\"\n"
    "accept FloatArg $gain = 0.5\n"
    "\n"
    "$frames >> fx.same(gain=$gain) >> $scaled\n"
    "$frames >> fx.tensor_only >> $plain\n"
    "$scaled >> each ($row) { fx.same >> fx.tensor_only } >> $rows\n"
    "$rows >> if ($rows.mean > 1) { fx.same } else { fx.stack } >> emit(\"preview\")\n"
    "fx.same($plain) >> route { $plain.mean > 0 => fx.same else => fx.tensor_only } >> emit(\"stats\")\n";

Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The text without colours (the SGR sequences "\x1b[...m"), and with the digests in snapshot paths
// (they change with every build of the fixtures) written as x's.
std::string plain_text(const std::string& styled) {
  std::string text;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      i = styled.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    text += styled[i];
  }
  constexpr std::string_view kObjects = ".objects/";
  for (std::size_t at = text.find(kObjects); at != std::string::npos; at = text.find(kObjects, at + 1)) {
    for (std::size_t i = at + kObjects.size();
         i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
      text[i] = 'x';
    }
  }
  return text;
}

class CheckReport : public ::testing::Test {
 protected:
  void SetUp() override { install_check_fixtures(sandbox_.work() / "cache"); }

  // The passes over the source, the actions found through the option --path cache (relative, so
  // that the summary's cache folder does not depend on where the sandbox is).
  CheckedPipeline checked(std::string_view source) {
    CheckOutcome outcome =
        check_source(std::string(source), "flows.kest", "cache", std::nullopt, read_settings());
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().error);
    return outcome ? std::move(*outcome) : CheckedPipeline{};
  }

  // The report's text at `width`, with styles, and its result.
  std::pair<std::string, CommandResult> report(const CheckedPipeline& pipeline, std::size_t width) {
    render::OutputStream out = render::OutputStream::to_memory(width, true);
    render::MarkupConsole console(out);
    CommandResult result = print_check_report(console, "flows.kest", "cache", read_settings(), pipeline);
    return {out.text(), std::move(result)};
  }

  // The snapshot paths of the actions with the sandbox's folder written as /sandbox.
  void move_snapshots_to_fixed_folder(CheckedPipeline& pipeline) const {
    const std::string root = std::filesystem::canonical(sandbox_.root()).native();
    for (auto& [name, instance] : pipeline.actions) {
      // Instances are not copied (their plugin handle is not); these fixtures need no plugins.
      ASSERT_FALSE(instance->plugin_handle().has_value());
      auto moved = std::make_shared<ActionInstance>(ActionInstance{
          .entries = {instance->entries.name, instance->entries.shapecheck, instance->entries.process,
                      std::nullopt},
          .identity = instance->identity,
          .receipt = instance->receipt,
          .snapshot_path = instance->snapshot_path,
          .library = instance->library,
          .input_kinds = instance->input_kinds,
          .output_kinds = instance->output_kinds,
      });
      std::string path = moved->snapshot_path.native();
      ASSERT_TRUE(path.starts_with(root)) << path;
      moved->snapshot_path = "/sandbox" + path.substr(root.size());
      instance = std::move(moved);
    }
  }

  RuntimeSandbox sandbox_;
  ScopedEnv repository_{"KESTRIX_REPO", std::nullopt};
};

TEST_F(CheckReport, WholeReportAtTwoWidths) {
  CheckedPipeline pipeline = checked(kGolden);
  move_snapshots_to_fixed_folder(pipeline);
  for (const std::size_t width : {80, 100}) {
    const auto [text, result] = report(pipeline, width);
    EXPECT_TRUE(result.has_value());
    const std::string expected =
        read_text(std::filesystem::path(KESTRIX_CLI_GOLDEN_DIR) / fmt::format("check_report_{}.txt", width));
    const Lines got = lines_of(plain_text(text));
    const Lines want = lines_of(expected);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
      EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<missing>")
          << "width " << width << ", line " << i + 1;
    }
    if (::testing::Test::HasFailure()) std::cerr << plain_text(text);
  }
}

// The lines of a text from the one that holds `from` to the end.
Lines lines_from(const std::string& text, std::string_view from) {
  Lines all = lines_of(text);
  const auto start = std::find_if(
      all.begin(), all.end(), [&](const std::string& line) { return line.find(from) != std::string::npos; });
  return Lines(start, all.end());
}

// The tables of a report as drawn: for each table, each column's width and the words shown in it.
struct DrawnColumn {
  std::size_t width = 0;
  std::set<std::string> words;
};
using DrawnTable = std::vector<DrawnColumn>;

// The pieces of a line between the table's vertical lines, without the line's ends.
std::vector<std::string> cells_of(const std::string& line, std::string_view separator) {
  std::vector<std::string> cells;
  const std::string_view bar = "│";
  std::size_t start = line.find(bar) + bar.size();
  for (std::size_t end = line.find(separator, start); end != std::string::npos;
       start = end + separator.size(), end = line.find(separator, start)) {
    cells.push_back(line.substr(start, end - start));
  }
  return cells;
}

std::vector<DrawnTable> drawn_tables(const std::string& text) {
  std::vector<DrawnTable> tables;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("╭")) {
      // "╭───┬──╮": one piece per column, two columns of padding each.
      std::string top = line;
      top.replace(top.rfind("╮"), std::string_view("╮").size(), "┬");
      top.replace(0, std::string_view("╭").size(), "│");
      DrawnTable table;
      for (const std::string& piece : cells_of(top, "┬"))
        table.push_back({render::StyledText::plain(piece).width() - 2, {}});
      tables.push_back(std::move(table));
    } else if (line.starts_with("│") && !tables.empty()) {
      const std::vector<std::string> cells = cells_of(line, "│");
      for (std::size_t i = 0; i < cells.size() && i < tables.back().size(); ++i) {
        std::istringstream words(cells[i]);
        for (std::string word; words >> word;) tables.back()[i].words.insert(word);
      }
    }
  }
  return tables;
}

// Below 80 columns the tables' bounds give way before a word is cut: at 60 every word that the
// report's tables show at 80 columns is whole, and at 50, where the words alone are wider than the
// console, no column is wider than its widest word while another cuts one. From 80 up the bounds
// hold (the whole report at 80 and 100 is above).
TEST_F(CheckReport, NarrowConsolesCutNoWordWhileAColumnHasRoom) {
  CheckedPipeline pipeline = checked(kGolden);
  move_snapshots_to_fixed_folder(pipeline);
  const std::vector<DrawnTable> full = drawn_tables(plain_text(report(pipeline, 80).first));
  ASSERT_EQ(full.size(), 2u);  // the actions and the shape coverage
  for (const std::size_t width : {50, 60}) {
    const std::string text = plain_text(report(pipeline, width).first);
    const std::vector<DrawnTable> narrow = drawn_tables(text);
    ASSERT_EQ(narrow.size(), full.size()) << text;
    for (std::size_t t = 0; t < full.size(); ++t) {
      ASSERT_EQ(narrow[t].size(), full[t].size()) << text;
      std::vector<std::string> cut;
      std::vector<std::string> room;
      for (std::size_t c = 0; c < full[t].size(); ++c) {
        std::size_t widest = 0;
        for (const std::string& word : full[t][c].words) {
          widest = std::max(widest, render::StyledText::plain(word).width());
          if (!narrow[t][c].words.contains(word)) cut.push_back(word);
        }
        if (narrow[t][c].width > widest)
          room.push_back(fmt::format("column {} ({} > {})", c + 1, narrow[t][c].width, widest));
      }
      if (width == 60) {
        EXPECT_EQ(cut, std::vector<std::string>{}) << text;
      }
      EXPECT_TRUE(cut.empty() || room.empty())
          << "width " << width << ", table " << t + 1 << ": " << fmt::format("{}", fmt::join(cut, " "))
          << " cut while " << fmt::format("{}", fmt::join(room, ", ")) << " has room\n"
          << text;
    }
  }
  // The words that the issue names: a location column no longer one character wide.
  const std::string at50 = plain_text(report(pipeline, 50).first);
  EXPECT_NE(at50.find("│ Location │"), std::string::npos) << at50;
  EXPECT_NE(at50.find("│ Flow 1 / │"), std::string::npos) << at50;
}

TEST_F(CheckReport, CoverageOfStepsDeferredToRunTimeAndRefused) {
  // The fixture's reasons come from its arguments: one is the engine's own sentence for what only a
  // run can tell, one is a refusal whose message must print as it stands.
  const CheckedPipeline pipeline = checked(
      "import fx/1.0.0 as fx\n"
      "accept Tensor[2, 3] $x\n"
      "$x >> fx.same >> fx.same(\"defer\", \"k2[*]\", \"Concrete input dimensions, metadata or argument "
      "values are "
      "required\") >> fx.same(\"invalid\", \"needs [bold]rank 3[/]\") >> emit\n");
  const auto [text, result] = report(pipeline, 80);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Shape check failed: incompatible action inputs or arguments");
  // The headline is red, whatever else the rows say.
  EXPECT_NE(text.find(render::render_markup("[bold red]Shape safety: 33.3%[/] (1/3 actions verified)", true)),
            std::string::npos);
  EXPECT_EQ(lines_from(plain_text(text), "✗ Check failed:"),
            (Lines{
                "✗ Check failed: One or more actions have incompatible inputs or arguments.",
                "",
                "───────────────────────────────── Shape safety ─────────────────────────────────",
                "Shape safety: 33.3% (1/3 actions verified)",
                "",
                "╭─────────────────┬──────────┬───────────────┬─────────────────────────────────╮",
                "│ Location        │ Action   │ Result        │ Input → Output                  │",
                "├─────────────────┼──────────┼───────────────┼─────────────────────────────────┤",
                "│ Flow 1 / step 2 │ fx/same  │ Verified      │ Tensor[2, 3] → Tensor[2, 3]     │",
                "│ Flow 1 / step 3 │ fx/same  │ Runtime check │ Tensor[2, 3] → Tensor[rank=1]   │",
                "│ Flow 1 / step 4 │ fx/same  │ Invalid       │ Tensor[rank=1] → —              │",
                "╰─────────────────┴──────────┴───────────────┴─────────────────────────────────╯",
                "",
                "Actions needing attention",
                "  Flow 1 / step 3 — fx/same",
                "    Some input dimensions, properties, or argument values are only known at",
                "    runtime.",
                "  Flow 1 / step 4 — fx/same",
                "    needs [bold]rank 3[/]",
                "",
                "Coverage is based on declared shapes and arguments. Dynamic inputs are checked",
                "when the pipeline runs.",
            }));
}

// An action's reasons and a string default print as written: line feeds and tabs kept, each line of a
// reason under the same indent; other control characters are drawn as U+FFFD.
TEST_F(CheckReport, ReasonsAndStringDefaultsKeepTheirLinesAndTabs) {
  const CheckedPipeline pipeline = checked(
      "import fx/1.0.0 as fx\n"
      "accept Tensor[2, 3] $x\n"
      "accept StrArg $s = \"a\\nb\\tc\\rd\"\n"
      "$x >> fx.same(\"defer\", \"any\", \"needs \\\"more\\\"\\ndata\\there\", \"second\") >> "
      "fx.same(\"invalid\", \"bad\\bbyte\\fhere\\n\\tindented\") >> emit\n");
  const auto [text, result] = report(pipeline, 80);
  const std::string plain = plain_text(text);
  EXPECT_NE(plain.find("  Parameters:      $x: Tensor[2, 3], $s: StrArg = \"a\nb       c\uFFFDd\"\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(lines_from(plain, "Actions needing attention"),
            (Lines{
                "Actions needing attention",
                "  Flow 1 / step 2 — fx/same",
                "    needs \"more\"",
                "    data    here; second",
                "  Flow 1 / step 3 — fx/same",
                "    bad\uFFFDbyte\uFFFDhere",
                "            indented",
                "",
                "Coverage is based on declared shapes and arguments. Dynamic inputs are checked",
                "when the pipeline runs.",
            }));
}

TEST_F(CheckReport, HeadlineColourFollowsTheWorstRow) {
  const std::pair<std::string, std::string> cases[] = {
      {"$x >> fx.same >> fx.same", "[bold green]Shape safety: 100.0%[/] (2/2 actions verified)"},
      {"$x >> fx.same >> fx.same(\"defer\", \"any\", \"later\")",
       "[bold yellow]Shape safety: 50.0%[/] (1/2 actions verified)"},
      {"$x >> fx.same(\"defer\", \"any\", \"later\") >> fx.same(\"invalid\")",
       "[bold red]Shape safety: 0.0%[/] (0/2 actions verified)"},
  };
  for (const auto& [flow, headline] : cases) {
    const auto [text, result] =
        report(checked("import fx/1.0.0 as fx\naccept Tensor $x\n" + flow + "\n"), 80);
    EXPECT_NE(text.find(render::render_markup(headline, true) + "\n"), std::string::npos) << flow << "\n"
                                                                                          << text;
  }
}

TEST_F(CheckReport, APipelineThatOnlyEmits) {
  const auto [text, result] = report(checked("emit\n"), 80);
  EXPECT_TRUE(result.has_value());
  // No parameters line, no actions table, and no coverage beyond the N/A line.
  EXPECT_EQ(text.find("Parameters:"), std::string::npos);
  EXPECT_EQ(text.find("Actions ─"), std::string::npos);
  EXPECT_EQ(lines_from(plain_text(text), "✓ Pipeline verified"),
            (Lines{
                "✓ Pipeline verified: Syntax, variables, action binaries, and types passed",
                "checking.",
                "",
                "───────────────────────────────── Shape safety ─────────────────────────────────",
                "Shape safety: N/A (no processing actions)",
            }));
}

// A step in blocks nested 20 deep has a location of 62 parts, shown whole; one level deeper it has
// 65, shown by its first 5 and last 4 parts, in the coverage table and the attention list alike, and
// the closing note says so.
TEST_F(CheckReport, LocationsPastTheBoundAreShortened) {
  const auto nested = [&](std::size_t levels) {
    std::string flow = "$x >> ";
    for (std::size_t i = 0; i < levels; ++i) flow += "if (1 == 1) { ";
    flow += "fx.same(\"defer\", \"any\", \"later\")";
    for (std::size_t i = 0; i < levels; ++i) flow += " }";
    return plain_text(report(checked("import fx/1.0.0 as fx\naccept Tensor $x\n" + flow + "\n"), 1000).first);
  };
  const std::string note =
      "Coverage is based on declared shapes and arguments. Dynamic inputs are checked when the pipeline "
      "runs.";
  std::string whole = "Flow 1 / step 2";
  for (int i = 0; i < 20; ++i) whole += " / then 1 / flow 1 / step 1";
  EXPECT_EQ(lines_from(nested(20), "Actions needing attention"),
            (Lines{"Actions needing attention", "  " + whole + " — fx/same", "    later", "", note}));
  const std::string shortened = nested(21);
  const std::string location =
      "Flow 1 / step 2 / then 1 / flow 1 / step 1 / … / step 1 / then 1 / flow 1 / step 1";
  EXPECT_EQ(
      lines_from(shortened, "Actions needing attention"),
      (Lines{"Actions needing attention", "  " + location + " — fx/same", "    later", "",
             note + " A location of more than 64 parts shows its first 5 and last 4, with … between."}));
  // The table's location column wraps at 20 columns.
  EXPECT_NE(shortened.find("│ step 1 / … / step 1  │"), std::string::npos) << shortened;
}

// A type of 1,003 characters is shown whole; one of 1,004 by its first and last 500 characters, and
// the closing note says so.
TEST_F(CheckReport, TypesPastTheBoundAreShortened) {
  // A Composite of 124 components: "Composite", then `second`, then Tensors.
  const auto coverage = [&](std::string_view second) {
    std::string type = "Composite[Composite, " + std::string(second);
    for (int i = 2; i < 124; ++i) type += ", Tensor";
    type += "]";
    return plain_text(
        report(checked("import fx/1.0.0 as fx\naccept " + type + " $x\n$x >> fx.same\n"), 1000).first);
  };
  const std::string note =
      "Coverage is based on declared shapes and arguments. Dynamic inputs are checked when the pipeline "
      "runs.";
  const std::string whole = coverage("Bytes");
  EXPECT_EQ(lines_from(whole, "Coverage is based"), (Lines{note}));
  EXPECT_EQ(whole.find("..."), std::string::npos) << whole;
  const std::string shortened = coverage("Tensor");
  EXPECT_EQ(
      lines_from(shortened, "Coverage is based"),
      (Lines{note +
             " A type of more than 1003 characters shows its first 500 and last 500, with ... between."}));
  EXPECT_NE(shortened.find("Tensor,...sor,"), std::string::npos) << shortened;
}

TEST_F(CheckReport, BinaryOriginOnlyOnConsolesOfAtLeast95Columns) {
  const CheckedPipeline pipeline = checked("import fx/1.0.0 as fx\nfx.same >> emit\n");
  EXPECT_EQ(report(pipeline, 94).first.find("Binary Origin"), std::string::npos);
  EXPECT_NE(report(pipeline, 95).first.find("Binary Origin"), std::string::npos);
}

TEST(ParamSignatureLines, TypesAndDefaultsAsWritten) {
  auto program = parse_pipeline(
      "accept Tensor[rank=2] $x\n"
      "accept StrArg $mode = \"fast\"\n"
      "accept StrArg $quote = \"say \\\"hi\\\"\"\n"
      "accept FloatArg $gain = 2.0\n"
      "accept IntArg $n = -3\n"
      "accept BoolArg $on = true\n"
      "accept Composite[Image[*, *, 3], Bytes] $pair\n");
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(param_signature_lines(program->params),
            (Lines{"$x: Tensor[rank=2]", "$mode: StrArg = \"fast\"", "$quote: StrArg = \"say \"hi\"\"",
                   "$gain: FloatArg = 2", "$n: IntArg = -3", "$on: BoolArg = true",
                   "$pair: Composite[Image[*, *, 3], Bytes]"}));
}

}  // namespace
}  // namespace kestrix::cli
