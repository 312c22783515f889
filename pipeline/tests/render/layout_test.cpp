/*
 * Checks text layout for a terminal: rules, trees and tables are rendered to strings and compared
 * with exact box drawings, escape sequences or column widths. Most checks call the render
 * functions directly with a console width and a flag that allows styles, while the console tests
 * write into an in-memory stream and read its text back. Small builders supply the trees and
 * tables that several checks share at different widths. Two randomized tests cover combinations
 * too many to list, asserting properties such as equal line widths instead of exact output. Widths
 * count terminal columns, not bytes, so box characters and wide characters need care wherever a
 * line is measured.
 */
#include "kestrix/pipeline/render/layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix/pipeline/render/markup_console.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix::render {
namespace {

// Takes a string piece because "─" is several bytes in UTF-8, which the fill constructor of
// std::string cannot repeat. The count is in pieces, so for "─" it equals the number of columns.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(Rule, TitleCentredAcrossTheWidth) {
  struct Case {
    std::string title;
    std::size_t width;
    std::string line;
  };
  // A title takes its own width plus a space on each side, and the line shares the rest, an odd
  // column going to the right: "odd" in 10 leaves 10 - 5 = 5, so 2 and 3. At least one "─" and one
  // space stay on each side, so a title has at most width - 4 columns: 8 of 12 for "A very …", and
  // none of 4 for "x", which leaves a bare line.
  const Case cases[] = {
      {"Pipeline check", 30, repeated("─", 7) + " Pipeline check " + repeated("─", 7)},
      {"[bold]odd[/]", 10, "── odd ───"},
      {"", 6, repeated("─", 6)},
      {"A very long title here", 12, "─ A very … ─"},
      {"x", 4, repeated("─", 4)},
      {"中文", 10, "── 中文 ──"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_rule(c.title, c.width, false), c.line + "\n") << c.title;
  // The spaces around the title belong to the styled line pieces, and each piece resets before the
  // next begins, so the title's bold does not reach the line.
  EXPECT_EQ(render_rule("[bold]T[/]", 7, true), "\x1b[92m── \x1b[0m\x1b[1mT\x1b[0m\x1b[92m ──\x1b[0m\n");
  // The fourth argument replaces the default line style, here dim (2) instead of bright green
  // (92).
  EXPECT_EQ(render_rule("T", 7, true, "dim"), "\x1b[2m── \x1b[0mT\x1b[2m ──\x1b[0m\n");
}

// Builds three levels below the root, so guides both continue past and end at a last child. Each
// add returns the new child, which is how the calls descend; stage and flow are no longer used
// once the root gets its second child.
TreeNode plan() {
  TreeNode root{"[bold cyan]Execution plan[/]"};
  TreeNode& stage = root.add("[bold yellow]Stage 1[/] [bold green](Parallel)[/]");
  TreeNode& flow = stage.add("[bold white]Flow #1[/]: [cyan]stream[/] [dim]→[/] [green]$a[/]");
  flow.add("[dim]Trigger:[/] [cyan]Pipeline Entry[/]");
  flow.add("[dim]Output:[/] [bold green]$a[/]");
  stage.add("Flow #2: $a → -");
  root.add("[bold yellow]Stage 2[/]").add("Flow #3");
  return root;
}

TEST(Tree, GuidesAndWrappedLabels) {
  // Guides take 4 columns for each level below the root. In the 24-column case Flow #1 sits at
  // level 2 and has 24 - 8 = 16 columns, so "Flow #1: stream" (15) fits and "→ $a" moves down. Its
  // children have 12, where "Pipeline Entry" (14) does not fit on one line either.
  EXPECT_EQ(render_tree(plan(), 80, false),
            "Execution plan\n"
            "├── Stage 1 (Parallel)\n"
            "│   ├── Flow #1: stream → $a\n"
            "│   │   ├── Trigger: Pipeline Entry\n"
            "│   │   └── Output: $a\n"
            "│   └── Flow #2: $a → -\n"
            "└── Stage 2\n"
            "    └── Flow #3\n");
  // A label wraps within what its guides leave, its further lines continuing them.
  EXPECT_EQ(render_tree(plan(), 24, false),
            "Execution plan\n"
            "├── Stage 1 (Parallel)\n"
            "│   ├── Flow #1: stream\n"
            "│   │   → $a\n"
            "│   │   ├── Trigger:\n"
            "│   │   │   Pipeline\n"
            "│   │   │   Entry\n"
            "│   │   └── Output: $a\n"
            "│   └── Flow #2: $a → -\n"
            "└── Stage 2\n"
            "    └── Flow #3\n");
  EXPECT_EQ(render_tree(TreeNode{"only"}, 80, false), "only\n");
  const std::string styled = render_tree(plan(), 80, true, "dim");
  // The label's style is closed before the line break, and the next line's guide opens and closes
  // its own. The root has no guide, so the output starts with the label itself.
  EXPECT_NE(styled.find("\x1b[1m\x1b[36mExecution plan\x1b[0m\n\x1b[2m├── \x1b[0m"), std::string::npos)
      << styled;
}

// Stands in for a user's interrupt: a scope that asks it learns at once that the command was
// interrupted.
bool always_interrupted() {
  return true;
}

// A large tree stops rendering within a few thousand nodes once the running command is
// interrupted; the console then writes nothing more, neither the tree nor what follows it.
TEST(Tree, AnInterruptStopsALargeTreeAndTheOutputAfterIt) {
  TreeNode root{"plan"};
  for (int i = 0; i < 20'000; ++i) root.add(fmt::format("Flow #{}", i + 1)).add("Output: -");
  // Measured before the interrupt scope exists, since a render inside it stops early and would
  // give no full size to compare with. "before" is printed ahead of the scope for the same reason.
  const std::size_t whole = render_tree(root, 80, false).size();
  OutputStream out = OutputStream::to_memory();
  MarkupConsole console(out);
  console.print("before");
  CommandScope interrupts(always_interrupted);
  // The tree has 40,001 nodes, so stopping within a few thousand stays far below half the size.
  // The loose bound leaves the exact interval between interrupt checks free to change.
  EXPECT_LT(render_tree(root, 80, false).size(), whole / 2);
  EXPECT_TRUE(interrupts.interrupted());
  console.tree(root);
  console.print("after");
  EXPECT_EQ(out.text(), "before\n");
}

// Mixes the kinds of width limits. In 80 columns, 5 borders and 8 padding columns leave 67, but
// the columns ask for 17 + 20 + 13 + 20 = 70, the long action name being capped at 20. The action
// column gives up the 3, ending at 17.
Table coverage_table() {
  Table table;
  table.columns = {
      {.header = "Location", .max_width = 20},
      {.header = "Action", .min_width = 8, .max_width = 20},
      {.header = "Result", .width = 13, .no_wrap = true},
      {.header = "Input → Output", .min_width = 20, .ratio = 2},
  };
  table.border_style = "dim";
  table.header_style = "bold";
  table.add_row({"Flow 1 / step 1", "blur", "[green]Verified[/]", "Tensor[rank=2] → Tensor[rank=2]"});
  table.add_row(
      {"Flow 10 / step 12", "a_really_long_action_name_x", "[yellow]Runtime check[/]", "Image → —"});
  return table;
}

// Has no ratio column, so it does not grow to fill the console. The fixed widths add up to 50, and
// only the first column can shrink.
Table actions_table() {
  Table table;
  table.columns = {
      {.header = "Action", .no_wrap = true},
      {.header = "Accepts", .width = 18, .justify = Justify::Center},
      {.header = "Produces", .width = 18, .justify = Justify::Center},
      {.header = "Binary", .width = 14, .justify = Justify::Center},
  };
  table.border_style = "bright_cyan";
  table.header_style = "bold white on blue";
  table.add_row({"blur", "[cyan]Tensor | Image[/]", "[green]Tensor[/]", "[bold green]✓ Verified[/]"});
  table.add_row({"sharpen_everything_twice"});  // a short row is filled with empty cells
  return table;
}

TEST(Table, RoundedBoxWithWrappedAndCentredCells) {
  // The ratio column takes what the others leave, so the table fills the 80 columns; the widest
  // wrappable column gave way to fit them.
  EXPECT_EQ(render_table(coverage_table(), 80, false),
            "╭───────────────────┬───────────────────┬───────────────┬──────────────────────╮\n"
            "│ Location          │ Action            │ Result        │ Input → Output       │\n"
            "├───────────────────┼───────────────────┼───────────────┼──────────────────────┤\n"
            "│ Flow 1 / step 1   │ blur              │ Verified      │ Tensor[rank=2] →     │\n"
            "│                   │                   │               │ Tensor[rank=2]       │\n"
            "│ Flow 10 / step 12 │ a_really_long_act │ Runtime check │ Image → —            │\n"
            "│                   │ ion_name_x        │               │                      │\n"
            "╰───────────────────┴───────────────────┴───────────────┴──────────────────────╯\n");
  // Natural size: 24 + 18 + 18 + 14 for the cells plus 13 for borders and padding is 87 of the 100
  // columns. Centring puts an odd column on the right: "Accepts" in 18 has 5 before it and 6
  // after, besides the padding.
  EXPECT_EQ(render_table(actions_table(), 100, false),
            "╭──────────────────────────┬────────────────────┬────────────────────┬────────────────╮\n"
            "│ Action                   │      Accepts       │      Produces      │     Binary     │\n"
            "├──────────────────────────┼────────────────────┼────────────────────┼────────────────┤\n"
            "│ blur                     │   Tensor | Image   │       Tensor       │   ✓ Verified   │\n"
            "│ sharpen_everything_twice │                    │                    │                │\n"
            "╰──────────────────────────┴────────────────────┴────────────────────┴────────────────╯\n");
  // At 80 columns the fixed columns keep their widths and the no-wrap column gives way: its cell
  // is cut with an ellipsis.
  EXPECT_EQ(render_table(actions_table(), 80, false),
            "╭───────────────────┬────────────────────┬────────────────────┬────────────────╮\n"
            "│ Action            │      Accepts       │      Produces      │     Binary     │\n"
            "├───────────────────┼────────────────────┼────────────────────┼────────────────┤\n"
            "│ blur              │   Tensor | Image   │       Tensor       │   ✓ Verified   │\n"
            "│ sharpen_everythi… │                    │                    │                │\n"
            "╰───────────────────┴────────────────────┴────────────────────┴────────────────╯\n");
}

TEST(Table, StylesOnBordersHeaderAndCells) {
  Table table;
  table.columns = {{.header = "H"}};
  table.border_style = "bright_cyan";
  table.header_style = "bold white on blue";
  table.add_row({"[green]x[/]"});
  // The header style covers the padding around "H" as well, while a body cell's style covers its
  // text only. Borders are closed around each cell, so a background cannot run into them or past
  // the line break.
  EXPECT_EQ(render_table(table, 80, true),
            "\x1b[96m╭───╮\x1b[0m\n"
            "\x1b[96m│\x1b[0m\x1b[1m\x1b[37m\x1b[44m H \x1b[0m\x1b[96m│\x1b[0m\n"
            "\x1b[96m├───┤\x1b[0m\n"
            "\x1b[96m│\x1b[0m \x1b[32mx\x1b[0m \x1b[96m│\x1b[0m\n"
            "\x1b[96m╰───╯\x1b[0m\n");
  EXPECT_EQ(render_table(table, 80, false).find('\x1b'), std::string::npos);
  // The row added above is still there, so this shows that a table without columns draws nothing,
  // not even an empty box.
  table.columns.clear();
  EXPECT_EQ(render_table(table, 80, false), "");
}

TEST(Table, ColumnWidthsFitTheConsole) {
  struct Case {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::string> cells;  // one row
    // The console's whole width, whereas the expected widths count cell content only. Borders and
    // padding take 3 columns for each column plus 1: with two columns in 40, 7 go to the box, and
    // a fixed 13 leaves 20 for the ratio column.
    std::size_t width;
    std::vector<std::size_t> widths;
  };
  // Parentheses matter here: braces would make a string of two characters instead of thirty.
  const std::string thirty(30, 'x');
  const std::string twenty = "twenty characters ok";
  // Shares are whole columns that still add up. Ratios 1 and 3 split 30 into 7 and 23, while two
  // fixed columns squeezed into 23 become 12 and 11. Minimums hold even when they cannot fit, so
  // the last case gives a table wider than its console.
  const Case cases[] = {
      {"natural widths", {{.header = "a"}, {.header = "bb"}}, {"ccc", ""}, 80, {3, 2}},
      {"wide characters", {{.header = "中文"}}, {}, 80, {4}},
      {"fixed width", {{.header = "h", .width = 18}}, {thirty}, 80, {18}},
      {"minimum", {{.header = "h", .min_width = 8}}, {"x"}, 80, {8}},
      {"maximum", {{.header = "h", .max_width = 20}}, {thirty}, 80, {20}},
      {"ratio takes the rest", {{.header = "h", .width = 13}, {.header = "r", .ratio = 2}}, {}, 40, {13, 20}},
      {"ratios share the rest",
       {{.header = "h", .width = 10}, {.header = "a", .ratio = 1}, {.header = "b", .ratio = 3}},
       {},
       50,
       {10, 7, 23}},
      // 32 + 22 + 12 padded into 46: the widest gives way to the next widest, then both evenly.
      {"widest wrappable first",
       {{.header = "a"}, {.header = "b"}, {.header = "c", .no_wrap = true}},
       {thirty, twenty, "ten chars!"},
       50,
       {15, 15, 10}},
      {"minimum holds", {{.header = "a", .min_width = 25}, {.header = "b"}}, {thirty, thirty}, 40, {25, 8}},
      {"last resort: evenly", {{.header = "a", .width = 20}, {.header = "b", .width = 20}}, {}, 30, {12, 11}},
      {"minimums wider than the console",
       {{.header = "a", .min_width = 20}, {.header = "b", .min_width = 20}},
       {},
       30,
       {20, 20}},
  };
  for (const Case& c : cases) {
    Table table;
    table.columns = c.columns;
    table.add_row(c.cells);
    EXPECT_EQ(table_column_widths(table, c.width), c.widths) << c.name;
  }
}

// The widest word of a column's cells (a column that does not wrap: its widest line), within its
// fixed or maximum width.
std::size_t widest_word(const Table& table, std::size_t column_index) {
  const Column& column = table.columns[column_index];
  std::vector<std::string> cells;
  // A hidden header takes no space, so its words must not raise the column's need.
  if (table.show_header) cells.push_back(column.header);
  for (const std::vector<std::string>& row : table.rows) {
    if (column_index < row.size()) cells.push_back(row[column_index]);
  }
  // Even an empty column is at least one character wide.
  std::size_t widest = 1;
  for (const std::string& cell : cells) {
    // Tags are removed before splitting, so "[bold]Runtime[/]" counts as 7 columns.
    const std::string text = StyledText::from_markup(cell).plain_text();
    std::size_t start = 0;
    // Runs one step past the last character so that the final word, which no separator follows, is
    // measured too. The size test comes first in the condition below, before the character is
    // read. Splitting on bytes is sound because a space or line break never occurs inside a
    // multi-byte UTF-8 character.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool ends = i == text.size() || text[i] == '\n' || (!column.no_wrap && text[i] == ' ');
      if (!ends) continue;
      widest = std::max(widest, StyledText::plain(text.substr(start, i - start)).width());
      start = i + 1;
    }
  }
  // A fixed width wins over a maximum, and a bound of 0 counts as 1. The minimum is left out on
  // purpose of the need: it can only make a column wider than its words, which the caller counts
  // as room.
  if (const auto bound = column.width ? column.width : column.max_width)
    widest = std::min(widest, std::max<std::size_t>(*bound, 1));
  return widest;
}

// Keeping words, whatever the bounds and the width: no column is narrower than its widest word
// while another is wider than its own, the lines line up, and the table fits whenever one character
// a column would.
TEST(Table, KeepingWordsNoColumnCutsAWordWhileAnotherHasRoom) {
  // The fixed seed repeats the same tables on each run, so a failure can be reproduced. Adding or
  // removing a draw changes all the tables after it.
  std::mt19937 random(11);
  const std::vector<std::string> words = {
      "a", "word", "Location", "fx/tensor_only", "Tensor[8,",       "4]",
      "→", "✓",    "Verified", "中文字",         "long_identifier", "[bold]Runtime[/]"};
  // Joins up to four words, mostly by spaces and sometimes by line breaks, and may return an empty
  // text. "Tensor[8," and "4]" hold brackets that are no tags.
  auto text = [&] {
    std::string out;
    for (std::size_t n = random() % 5; n > 0; --n) {
      if (!out.empty()) out += random() % 6 == 0 ? "\n" : " ";
      out += words[random() % words.size()];
    }
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    Table table;
    table.keep_words = true;
    for (std::size_t n = 1 + random() % 5; n > 0; --n) {
      Column column{.header = text()};
      // The bounds are drawn independently, so a column may have a width of 0, a ratio of 0 or a
      // minimum above its maximum. The layout must cope with such contradictions too.
      if (random() % 4 == 0) column.width = random() % 20;
      if (random() % 4 == 0) column.min_width = random() % 25;
      if (random() % 4 == 0) column.max_width = random() % 30;
      if (random() % 3 == 0) column.ratio = random() % 3;
      column.no_wrap = random() % 4 == 0;
      table.columns.push_back(column);
    }
    for (std::size_t n = random() % 5; n > 0; --n) {
      std::vector<std::string> row;
      for (std::size_t i = 0; i < table.columns.size(); ++i) row.push_back(text());
      table.add_row(row);
    }
    table.show_header = random() % 4 != 0;
    const std::size_t width = random() % 100;
    const std::vector<std::size_t> widths = table_column_widths(table, width);
    // Either flag alone is acceptable: words are cut when the console is too narrow for them, and
    // columns have room when it is wide. Only both together mean that a spare column should have
    // been given to a cut word.
    bool cut = false;
    bool room = false;
    std::string shown;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::size_t need = widest_word(table, i);
      cut = cut || widths[i] < need;
      room = room || widths[i] > need;
      shown += fmt::format("[{} of word {}] ", widths[i], need);
    }
    EXPECT_FALSE(cut && room) << "width " << width << ": " << shown;

    const std::string drawn = render_table(table, width, false);
    // Collects the width of each drawn line. Every line ends with a line break, so searching for
    // the next one reaches the last line as well.
    std::vector<std::size_t> line_widths;
    std::size_t start = 0;
    for (std::size_t end = drawn.find('\n'); end != std::string::npos;
         start = end + 1, end = drawn.find('\n', start)) {
      line_widths.push_back(StyledText::plain(drawn.substr(start, end - start)).width());
    }
    for (std::size_t line_width : line_widths) ASSERT_EQ(line_width, line_widths.front()) << drawn;
    // The narrowest possible table has one character, two padding columns and one border for each
    // column, plus the closing border: five columns need 21. Minimums are not counted, because
    // they give way when words are kept.
    if (4 * table.columns.size() + 1 <= width) {
      EXPECT_LE(line_widths.front(), width) << shown << "\n" << drawn;
    }
  }
}

// Keeping words, a minimum gives way before another column's word is cut, and holds while every word
// fits; without it, the minimum holds and the other column's words are cut.
TEST(Table, KeepingWordsBoundsGiveWayOnlyForWords) {
  // The three columns lose 10 to borders and padding, so a console of 50 leaves 40 for content.
  // The first cell's 37 columns are capped at 20, and the fixed 13 does not shrink in any width
  // tried here.
  Table table;
  table.columns = {{.header = "Location", .max_width = 20},
                   {.header = "Result", .width = 13, .no_wrap = true},
                   {.header = "Input → Output", .min_width = 20, .ratio = 2}};
  table.add_row({"Flow 3 / step 2 / each $row / default", "Runtime check", "Tensor[8, 4] → Tensor[8, 4]"});
  // Bounds as given: "Locatio" and "n" while the last column keeps its minimum of 20.
  EXPECT_EQ(table_column_widths(table, 50), (std::vector<std::size_t>{7, 13, 20}));
  table.keep_words = true;
  // "Location" is the first column's widest word, "Runtime check" the second's line (it does not
  // wrap), "Tensor[8," the last one's widest word. The first column gives way down to its word
  // while the minimum holds, then the minimum gives way.
  EXPECT_EQ(table_column_widths(table, 50), (std::vector<std::size_t>{8, 13, 19}));
  // 44 leaves 34 for content; after 8 and 13 the last column gets 13, below its minimum of 20 but
  // still enough for the 9 of "Tensor[8,".
  EXPECT_EQ(table_column_widths(table, 44), (std::vector<std::size_t>{8, 13, 13}));
  // Narrower than the words: they are cut in the wrappable columns, the widest first.
  EXPECT_EQ(table_column_widths(table, 38), (std::vector<std::size_t>{8, 13, 7}));
  // Of the 20 left for content the column that does not wrap keeps 13, and the other two share 7
  // as 4 and 3.
  EXPECT_EQ(table_column_widths(table, 30), (std::vector<std::size_t>{4, 13, 3}));
  // With room for every bound, nothing changes.
  EXPECT_EQ(table_column_widths(table, 80), (std::vector<std::size_t>{20, 13, 37}));
  // Repeats the wide case without the setting, showing that both modes agree once all the words
  // and bounds fit.
  table.keep_words = false;
  EXPECT_EQ(table_column_widths(table, 80), (std::vector<std::size_t>{20, 13, 37}));
}

TEST(MarkupConsole, WritesAtTheStreamsWidthAndStyles) {
  // Width and permission for styles come from the stream, so the console calls below pass neither.
  OutputStream plain = OutputStream::to_memory(20, false);
  MarkupConsole console(plain);
  console.print("[bold]hello[/] world, this wraps");
  console.empty_line();
  console.rule("T");
  console.tree(TreeNode{"root", {{"leaf"}}});
  Table table;
  table.columns = {{.header = "H"}};
  console.table(table);
  // At 20 columns "hello world, this" takes 17 and "wraps" no longer fits. The rule has 17 columns
  // left beside " T " and puts the odd one on the right. The table has no rows, yet still draws
  // its header and separator.
  EXPECT_EQ(plain.text(), "hello world, this\nwraps\n\n" + repeated("─", 8) + " T " + repeated("─", 9) +
                              "\nroot\n└── leaf\n╭───╮\n│ H │\n├───┤\n╰───╯\n");

  OutputStream styled = OutputStream::to_memory(20, true);
  MarkupConsole(styled).print("[bold]hello[/]");
  EXPECT_EQ(styled.text(), "\x1b[1mhello\x1b[0m\n");
}

// Whatever the cells hold and however narrow the console, every line of a table has the same width,
// so the box stays closed; with enough room it fits the console.
TEST(Table, LinesAlwaysLineUp) {
  std::mt19937 random(7);
  // Pieces chosen to upset width counting: wide characters, a combining accent that takes no
  // column, tags, an escaped bracket, line breaks, a raw escape character, a tab and an invalid
  // UTF-8 byte. They are joined without separators, so they also meet in the middle of words.
  const std::vector<std::string> pieces = {
      "a",        "word",       " ",     "  ", "中文",
      "e\u0301",  "[bold]b[/]", "\\[x]", "\n", "long_identifier_without_spaces",
      "\x1b[31m", "\t",         "\xff",  "→"};
  auto text = [&] {
    std::string out;
    for (std::size_t n = random() % 6; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    Table table;
    for (std::size_t n = 1 + random() % 4; n > 0; --n) {
      Column column{.header = text()};
      if (random() % 4 == 0) column.width = random() % 20;
      if (random() % 4 == 0) column.min_width = random() % 20;
      if (random() % 4 == 0) column.max_width = random() % 30;
      if (random() % 4 == 0) column.ratio = random() % 3;
      column.no_wrap = random() % 3 == 0;
      column.justify = static_cast<Justify>(random() % 3);
      table.columns.push_back(column);
    }
    for (std::size_t n = random() % 4; n > 0; --n) {
      std::vector<std::string> row;
      // Draws 0 to 4 cells regardless of the column count, so rows may be shorter or longer than
      // the table is wide.
      for (std::size_t i = random() % 5; i > 0; --i) row.push_back(text());
      table.add_row(row);
    }
    table.show_header = random() % 4 != 0;
    const std::size_t width = random() % 120;
    const std::string drawn = render_table(table, width, false);
    // Cells may contain a raw escape character, so this checks that it is replaced, not merely
    // that no styles were written.
    ASSERT_EQ(drawn.find('\x1b'), std::string::npos);
    std::vector<std::size_t> line_widths;
    std::size_t start = 0;
    for (std::size_t end = drawn.find('\n'); end != std::string::npos;
         start = end + 1, end = drawn.find('\n', start)) {
      line_widths.push_back(StyledText::plain(drawn.substr(start, end - start)).width());
    }
    // Guards the front() calls below. There is at least one column, so even a table without rows
    // or header must draw something.
    ASSERT_FALSE(line_widths.empty());
    for (std::size_t line_width : line_widths) ASSERT_EQ(line_width, line_widths.front()) << drawn;
    // Here words are not kept, so minimums hold and a table may exceed a console narrower than
    // their sum. That sum is the borders plus each minimum, at least 1, and 2 for padding:
    // minimums of 8 and none need 3 + 10 + 3 = 16.
    std::size_t minimums = table.columns.size() + 1;
    for (const Column& column : table.columns)
      minimums += std::max<std::size_t>(column.min_width.value_or(1), 1) + 2;
    if (minimums <= width) {
      std::string settings;
      for (const Column& c : table.columns) {
        // 999 marks a setting that was not given; drawn values stay below 30, so the two cannot be
        // confused in a failure message.
        settings += fmt::format("[w={} min={} max={} ratio={} nowrap={}] ", c.width.value_or(999),
                                c.min_width.value_or(999), c.max_width.value_or(999), c.ratio.value_or(999),
                                c.no_wrap);
      }
      EXPECT_LE(line_widths.front(), width) << settings << "\n" << drawn;
    }
  }
}

}  // namespace
}  // namespace kestrix::render
