/*
 * Renders a ShapeReport as console markup: a percentage headline, a table with one row per step,
 * the rows that are not Ready with their reasons, and a closing note. print_shape_coverage drives
 * these parts in that order. The type texts are made once from the report's descriptions and then
 * shared by the table cells and the note, which mentions shortening only if it happened. Text from
 * the report is escaped before it is joined with colour tags, so that it cannot be read as markup.
 */
#include "shape_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/pipeline/render/markup.hpp"

namespace kestrix::cli {
namespace {

using render::escape_markup;
using render::escape_markup_keeping_layout;

// Compared for equality with a row's detail, so it must match that text character for character.
// If only one side is reworded, the detail is printed as it stands instead of the friendlier
// sentence.
constexpr std::string_view kKnownAtRuntime =
    "Concrete input dimensions, metadata or argument values are required";

// The worst status decides: one Invalid row gives red even when others are Deferred, and one
// Deferred row is enough for yellow. A report without rows would give green, but the caller
// returns before asking.
std::string_view headline_color(const ShapeReport& report) {
  const auto has = [&](ShapeStatus status) {
    return std::any_of(report.rows.begin(), report.rows.end(),
                       [&](const auto& row) { return row.status == status; });
  };
  if (has(ShapeStatus::Invalid)) return "red";
  return has(ShapeStatus::Deferred) ? "yellow" : "green";
}

// Invalid leaves the switch and shares the final return, which also gives a value outside the
// listed ones a cell.
std::string_view result_cell(ShapeStatus status) {
  switch (status) {
    case ShapeStatus::Ready:
      return "[green]Verified[/]";
    case ShapeStatus::Deferred:
      return "[yellow]Runtime check[/]";
    case ShapeStatus::Invalid:
      break;
  }
  return "[red]Invalid[/]";
}

// The text of every description of the report, by its id, shortened as a message shortens a type.
struct TypeTexts {
  std::vector<std::string> texts;
  bool shortened = false;  // whether any was
};

// Texts are pushed in id order from 0, so the position in the vector is the DescId. Rows may
// therefore index it directly, provided they belong to the same report as the table.
TypeTexts type_texts(const DescTable& descs) {
  TypeTexts made;
  for (DescId id = 0; id < descs.size(); ++id) {
    std::string text = payload_type_text(desc_to_type(descs[id]));
    // The length has to be measured before the text is moved away and shortened. Once set, the
    // flag stays set for the rest of the loop.
    made.shortened = made.shortened || text.size() > kWholeTypeTextLength;
    made.texts.push_back(shortened_type_text(std::move(text)));
  }
  return made;
}

std::string types_cell(const ShapeReportRow& row, const TypeTexts& types) {
  // An invalid step produces nothing.
  const std::string_view output =
      row.status == ShapeStatus::Invalid ? std::string_view("—") : std::string_view(types.texts[row.output]);
  // Escapes the joined text, since a bracket in either type text could otherwise start a tag.
  return escape_markup(fmt::format("{} → {}", types.texts[row.input], output));
}

render::Table coverage_table(const ShapeReport& report, const TypeTexts& types, std::size_t width) {
  render::Table table;
  // A console 79 wide keeps words whole at the cost of the column bounds; at 80 the bounds hold.
  table.keep_words = width < kColumnBoundsWidth;
  table.border_style = "dim";
  table.header_style = "bold";
  // The order must match the cells passed to add_row below. The Result width of 13 is exactly the
  // length of "Runtime check", the longest status text, and that column does not wrap.
  table.columns = {
      {.header = "Location", .max_width = 20},
      {.header = "Action", .min_width = 8, .max_width = 20},
      {.header = "Result", .width = 13, .no_wrap = true},
      {.header = "Input → Output", .min_width = 20, .ratio = 2},
  };
  for (const ShapeReportRow& row : report.rows) {
    // The result cell is left unescaped because its tags are meant to take effect. The other cells
    // are escaped after their text is complete.
    table.add_row({escape_markup(location_display(report.location_text(row))), escape_markup(row.action),
                   std::string(result_cell(row.status)), types_cell(row, types)});
  }
  return table;
}

}  // namespace

std::string location_display(std::string_view location) {
  std::string shown;
  for (const char c : location) {
    if (c == '/') {
      shown += " / ";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The pointers refer to elements of report.rows, so the report must outlive them and its rows must
// not be changed meanwhile.
std::vector<const ShapeReportRow*> attention_rows(const ShapeReport& report) {
  std::vector<const ShapeReportRow*> rows;
  for (const ShapeReportRow& row : report.rows) {
    if (row.status != ShapeStatus::Ready) rows.push_back(&row);
  }
  return rows;
}

void print_shape_coverage(render::MarkupConsole& console, const ShapeReport& report) {
  console.empty_line();
  console.rule("Shape safety");
  // Leaving here also keeps the percentage below from dividing by zero.
  if (report.rows.empty()) {
    console.print("Shape safety: N/A (no processing actions)");
    return;
  }
  const std::size_t total = report.rows.size();
  // Deferred rows count against the score just as Invalid ones do: with 8 rows, 1 of them
  // Deferred, ready is 7 and the headline shows 87.5%.
  const std::size_t ready = total - attention_rows(report).size();
  console.print(fmt::format("[bold {}]Shape safety: {:.1f}%[/] ({}/{} actions verified)",
                            headline_color(report),
                            static_cast<double>(ready) * 100.0 / static_cast<double>(total), ready, total));
  console.empty_line();
  const TypeTexts types = type_texts(report.descs);
  console.table(coverage_table(report, types, console.width()));
  if (const auto attention = attention_rows(report); !attention.empty()) {
    console.empty_line();
    console.print("[bold]Actions needing attention[/]");
    for (const ShapeReportRow* row : attention) {
      console.print(fmt::format("  [bold]{} — {}[/]",
                                escape_markup(location_display(report.location_text(*row))),
                                escape_markup(row->action)));
      const std::string_view reason =
          row->detail == kKnownAtRuntime
              ? "Some input dimensions, properties, or argument values are only known at runtime."
              : std::string_view(row->detail);
      // Every line of the reason keeps the indent.
      std::string indented = "    ";
      // The indent is added after each line feed as well as at the start, so "a\nb" is printed as
      // two lines that both begin with four spaces.
      for (const char c : escape_markup_keeping_layout(reason)) {
        indented.push_back(c);
        if (c == '\n') indented.append("    ");
      }
      console.print(indented);
    }
  }
  console.empty_line();
  std::string note =
      "Coverage is based on declared shapes and arguments. Dynamic inputs are checked when the pipeline "
      "runs.";
  if (report.has_shortened_location()) {
    note += fmt::format(" A location of more than {} parts shows its first {} and last {}, with … between.",
                        kWholeLocationSegments, kShortenedLocationHead, kShortenedLocationTail);
  }
  if (types.shortened) {
    note += fmt::format(" A type of more than {} characters shows its first {} and last {}, with {} between.",
                        kWholeTypeTextLength, kShortenedTypeTextKept, kShortenedTypeTextKept,
                        kShortenedTypeTextGap);
  }
  console.print(note);
}

}  // namespace kestrix::cli
