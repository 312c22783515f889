/*
 * Prints the result of a check whose passes all succeeded and decides the command's final outcome.
 * The summary comes first, then the execution plan as a tree, the table of actions, the verdict
 * and the shape coverage. The tree and the table are built as whole values by helpers that only
 * read the CheckedPipeline, and print_check_report sends them to the console. Text from the
 * pipeline, the settings or the file system is escaped before it is put between markup tags, so
 * that brackets in it are not read as styling.
 */
#include "check_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/verifier/argument_texts.hpp"
#include "kestrix/pipeline/verifier/flow_facts.hpp"
#include "kestrix/pipeline/verifier/flow_stages.hpp"
#include "kestrix/pipeline/verifier/types.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/platform.hpp"
#include "shape_coverage.hpp"

namespace kestrix::cli {
namespace {

using render::escape_markup;

// The error handed back to the caller; the verdict line on the console has its own wording.
constexpr std::string_view kShapeFailure = "Shape check failed: incompatible action inputs or arguments";
// Consoles at least this wide show where each action's binary comes from.
constexpr std::size_t kOriginWidth = 95;

// `items` each made by `show` and joined by `separator`.
template <class Items, class Show>
std::string joined(const Items& items, std::string_view separator, Show&& show) {
  // The separator depends on the text so far, not on the item's position: leading items that show
  // as empty text get none before the next item.
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += show(item);
  }
  return text;
}

void print_summary(render::MarkupConsole& console, const std::string& display_name, const OptionalPath& path,
                   const Settings& settings, const Program& program) {
  console.rule("Pipeline check");
  console.print(fmt::format("  [bold cyan]Pipeline:[/]        [green]{}[/]", escape_markup(display_name)));
  console.print(fmt::format("  [bold cyan]Host Platform:[/]   [yellow]{}[/] (.{})", kPlatform,
                            library_extension(kPlatform)));
  console.print(fmt::format("  [bold cyan]Cache Directory:[/] [dim]{}[/]",
                            escape_markup(default_actions_dir(path, settings).native())));
  console.print(
      fmt::format("  [bold cyan]Repository:[/]      [blue]{}[/]", escape_markup(settings.repository)));
  if (!program.params.empty()) {
    console.print(fmt::format("  [bold cyan]Parameters:[/]      [dim]{}[/]",
                              render::escape_markup_keeping_layout(fmt::format(
                                  "{}", fmt::join(param_signature_lines(program.params), ", ")))));
  }
  console.empty_line();
}

// Each parameter name with the position of its first declaration, so that a flow's trigger line
// lists the parameters it reads in declaration order without going through all of them.
std::unordered_map<std::string_view, std::size_t> parameter_order(const std::vector<ParamDecl>& params) {
  // The keys are views of the names inside `params`, so the map must not outlive that vector or
  // its strings. For the parameters a, b, a it holds a at 0 and b at 1, since try_emplace leaves
  // an existing entry alone.
  std::unordered_map<std::string_view, std::size_t> order;
  for (std::size_t i = 0; i < params.size(); ++i) order.try_emplace(params[i].name, i);
  return order;
}

// The trigger of a flow that waits for no other: the parameters it reads, or the pipeline's start.
std::string trigger_line(const Flow& flow, const std::vector<ParamDecl>& params,
                         const std::unordered_map<std::string_view, std::size_t>& order) {
  // Names that are no parameter are passed over. With the parameters x, y, z and a flow that reads
  // z and x, the positions 2 and 0 are sorted to 0 and 2 and shown as "$x, $z".
  std::vector<std::size_t> read;
  for (const std::string& name : flow_reads(flow)) {
    if (const auto found = order.find(name); found != order.end()) read.push_back(found->second);
  }
  if (read.empty()) return "[dim]Trigger:[/] [cyan]Pipeline Entry[/]";
  std::sort(read.begin(), read.end());
  return fmt::format("[dim]Trigger:[/] [cyan]Pipeline Input[/] [dim]({})[/]",
                     escape_markup(joined(read, ", ", [&](std::size_t i) { return "$" + params[i].name; })));
}

// Builds one node per stage and below it one per flow. Flow indices count from 0 and are shared by
// the program's flows, the plan's tables and the flow summaries, so `checked.flows` must hold one
// summary for each flow in the same order. Numbers are shown from 1. The reference to a new node
// is used only until its parent gets another child.
render::TreeNode execution_plan(const CheckedPipeline& checked) {
  const std::vector<Flow>& flows = checked.program.flows;
  const FlowStages plan = flow_stages(flows);
  const auto order = parameter_order(checked.program.params);
  render::TreeNode root{"[bold cyan]Execution plan[/]", {}};
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    const std::vector<std::size_t>& stage = plan.stages[s];
    render::TreeNode& stage_node =
        root.add(stage.size() > 1 ? fmt::format("[bold yellow]Stage {}[/] [bold green](Parallel)[/]", s + 1)
                                  : fmt::format("[bold yellow]Stage {}[/]", s + 1));
    for (const std::size_t i : stage) {
      // Nothing of the plan is shown once the command is interrupted.
      if (interrupt_polled()) return root;
      const FlowSummary& summary = checked.flows[i];
      render::TreeNode& flow_node = stage_node.add(
          fmt::format("[bold white]Flow #{}[/]: [cyan]{}[/] [dim]→[/] [green]{}[/]", summary.number,
                      escape_markup(summary.input), escape_markup(summary.output)));
      // A flow that waits for others shows only those: parameters it also reads are not listed,
      // because the trigger line belongs to flows without dependencies.
      if (!plan.deps[i].empty()) {
        flow_node.add("[dim]Runs after:[/] " + joined(plan.deps[i], ", ", [&](std::size_t j) {
                        // The names that link the two flows. Since at() throws for an absent key,
                        // each dependency in `deps` needs its entry in `via`.
                        const std::string names =
                            joined(plan.via[i].at(j), ", ", [](const std::string& v) { return "$" + v; });
                        return fmt::format("[bold yellow]Flow #{}[/] [dim]({})[/]", j + 1,
                                           escape_markup(names));
                      }));
      } else {
        flow_node.add(trigger_line(flows[i], checked.program.params, order));
      }
      // Each step is escaped on its own, because the separator between the steps is markup that
      // has to stay active.
      flow_node.add("[dim]Actions:[/] [white]" +
                    joined(summary.chain, " [cyan]>>[/] ",
                           [](const std::string& step) { return escape_markup(step); }) +
                    "[/]");
      flow_node.add(fmt::format("[dim]Output:[/] [bold green]{}[/]", escape_markup(summary.output)));
      if (!plan.next[i].empty()) {
        // Both numbers are shifted for display: index 2 in stage index 1 reads "Flow #3 (Stage
        // 2)".
        flow_node.add("[dim]Triggers next:[/] " + joined(plan.next[i], ", ", [&](std::size_t k) {
                        return fmt::format("[bold yellow]Flow #{}[/] [dim](Stage {})[/]", k + 1,
                                           plan.stage_of[k] + 1);
                      }));
      }
    }
  }
  return root;
}

render::Table actions_table(const CheckedPipeline& checked, std::size_t width) {
  // A console 94 wide gets four columns and one 95 wide gets five. The same flag guards the header
  // and the row cell, which keeps every row as long as the column list.
  const bool with_origin = width >= kOriginWidth;
  render::Table table;
  table.keep_words = width < kColumnBoundsWidth;
  table.border_style = "bright_cyan";
  table.header_style = "bold white on blue";
  table.columns = {
      {.header = "Action", .no_wrap = true},
      {.header = "Accepts", .width = 18, .justify = render::Justify::Center},
      {.header = "Produces", .width = 18, .justify = render::Justify::Center},
  };
  if (with_origin) table.columns.push_back({.header = "Binary Origin", .no_wrap = true});
  // Both the names and the paths stay on one line; when they cannot both be shown whole, the path
  // (a long cache folder with a digest) is cut, never the action's name.
  std::size_t widest_name = table.columns.front().header.size();
  // Added after the optional origin column, so the cells of a row have to follow that order: the
  // path, when shown, comes before the mark.
  table.columns.push_back({.header = "Binary", .width = 14, .justify = render::Justify::Center});
  for (const std::string& name : checked.called_names) {
    const auto found = checked.actions.find(name);
    // A called name without a loaded instance gets no row and does not widen the name column.
    if (name == "emit" || found == checked.actions.end() || found->second == nullptr) continue;
    const ActionInstance& instance = *found->second;
    // Measured on the plain name, not the escaped one, because escape characters take no room on
    // the console.
    widest_name = std::max(widest_name, render::StyledText::plain(name).width());
    std::vector<std::string> row{escape_markup(name),
                                 fmt::format("[cyan]{}[/]", payload_kind_text(instance.input_kinds)),
                                 fmt::format("[green]{}[/]", payload_kind_text(instance.output_kinds))};
    if (with_origin) row.push_back(escape_markup(instance.snapshot_path.native()));
    row.emplace_back("[bold green]✓ Verified[/]");
    table.add_row(std::move(row));
  }
  // Set after the loop, when the longest name is known. The header's own width is the lower bound,
  // so names of four letters still leave six for "Action".
  table.columns.front().min_width = widest_name;
  return table;
}

}  // namespace

// Gives one unescaped line per parameter, in declaration order, so a caller that prints markup has
// to escape the result, as print_summary does.
std::vector<std::string> param_signature_lines(const std::vector<ParamDecl>& params) {
  std::vector<std::string> lines;
  for (const ParamDecl& param : params) {
    std::string line =
        fmt::format("${}: {}", param.name, payload_type_text(annotation_to_type(param.annotation)));
    if (param.default_value) {
      // Null when the default is not a string. String defaults are put in quotes here, and other
      // kinds are written by arg_value_text.
      const auto* text = std::get_if<SyntaxValue::String>(&param.default_value->data);
      line += text != nullptr ? fmt::format(" = \"{}\"", text->value)
                              : " = " + arg_value_text(*param.default_value);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

CommandResult print_check_report(render::MarkupConsole& console, const std::string& display_name,
                                 const OptionalPath& path, const Settings& settings,
                                 const CheckedPipeline& checked) {
  print_summary(console, display_name, path, settings, checked.program);
  console.tree(execution_plan(checked));
  console.empty_line();
  if (!checked.called_names.empty()) {
    console.rule("Actions");
    console.table(actions_table(checked, console.width()));
    console.empty_line();
  }
  // Worked out once, before printing, because the verdict line and the returned error have to
  // agree.
  const bool invalid = report_has_invalid(checked.shapes);
  console.print(
      invalid ? "[bold red]✗ Check failed:[/] One or more actions have incompatible inputs or arguments."
              : "[bold green]✓ Pipeline verified:[/] Syntax, variables, action binaries, and types passed "
                "checking.");
  // Printed for a failed check too, and before the error is returned, so that the user sees the
  // rows behind the verdict.
  print_shape_coverage(console, checked.shapes);
  if (invalid) return std::unexpected(CommandError{std::string(kShapeFailure)});
  return {};
}

}  // namespace kestrix::cli
