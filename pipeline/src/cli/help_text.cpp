/*
 * Turns an outcome of the argument parser into the text to print. render_argument_error finds the
 * command the outcome belongs to by walking its path through the definition tables, then either
 * builds a help screen, a version line or an error with tip and usage. Help screens are collected
 * line by line in a HelpWriter, which does the wrapping and column layout and applies terminal
 * styles only when the finished lines are rendered. Errors use the writer just for styling, so
 * they are not wrapped.
 */
#include "help_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "argument_names.hpp"
#include "argument_parser.hpp"
#include "kestrix/pipeline/render/markup.hpp"
#include "kestrix/pipeline/render/wrap.hpp"

namespace kestrix::cli {
namespace {

using render::StyledText;
using render::TextStyle;

constexpr TextStyle kHeading{.bold = true, .underline = true};
constexpr TextStyle kLiteral{.bold = true};
constexpr TextStyle kErrorLabel{.bold = true, .foreground = render::ColorName::Red};
// Help texts narrower than this move below their label.
constexpr std::size_t kMinimumHelpWidth = 20;
constexpr std::size_t kHelpIndentBelowLabel = 10;

struct Row {
  std::string label;
  std::string help;
};

// Help screens as lines of styled text, wrapped by the help rule (render/wrap.hpp).
class HelpWriter {
 public:
  // A console width of 0 is raised to 1, so the wrapping always has at least one column to work
  // with.
  HelpWriter(std::size_t width, bool styles) : width_(std::max<std::size_t>(width, 1)), styles_(styles) {}

  // A text whose lines (at "\n") are each wrapped at the console width.
  void paragraph(std::string_view text) {
    for (StyledText& line : render::wrap_help_text(StyledText::plain(text), width_)) add(std::move(line));
  }

  // Labels in one column, their help texts aligned in the next and wrapped at the console width.
  void rows(const std::vector<Row>& rows) {
    // The widest label sets the column for the whole list. With "-h, --help" (10) and "-V,
    // --version" (13) the help starts at column 2 + 13 + 2 = 17, and it stands beside the labels
    // from a width of 17 + 20 = 37 on; at 80 it gets 63 columns. One long label can thus move
    // every help text of its list below.
    std::size_t label_width = 0;
    for (const Row& row : rows) label_width = std::max(label_width, StyledText::plain(row.label).width());
    const std::size_t column = 2 + label_width + 2;
    const bool beside = width_ >= column + kMinimumHelpWidth;
    for (const Row& row : rows) {
      // The blank place of a missing short form stays unstyled.
      const std::size_t blank = row.label.find_first_not_of(' ');
      // An option without a short form has a label starting with four spaces, so its line starts
      // with six unstyled ones. A label needs at least one character other than a space: with
      // none, substr would throw.
      StyledText line = StyledText::plain(std::string(2 + blank, ' '));
      line.append(std::string_view(row.label).substr(blank), kLiteral);
      if (beside) {
        // The subtraction cannot wrap around, as label_width is the largest of these widths. The
        // padding ends at `column`, the same place where write_help indents the following lines.
        line.append(std::string(label_width - StyledText::plain(row.label).width() + 2, ' '));
        write_help(std::move(line), row.help, column, width_ - column, false);
      } else {
        add(std::move(line));
        // At a width of 36 the help gets 36 - 10 = 26 columns; at 30 or less it keeps 20, which
        // also keeps the subtraction from going below zero.
        const std::size_t help_width = width_ > kHelpIndentBelowLabel + kMinimumHelpWidth
                                           ? width_ - kHelpIndentBelowLabel
                                           : kMinimumHelpWidth;
        write_help(StyledText(), row.help, kHelpIndentBelowLabel, help_width, true);
      }
    }
  }

  void add(StyledText line) { lines_.push_back(std::move(line)); }
  void empty_line() { lines_.emplace_back(); }

  std::string rendered(const StyledText& text) const { return text.render(styles_); }

  // Every line added so far, each ending with a line break.
  std::string text() const {
    std::string out;
    for (const StyledText& line : lines_) out.append(rendered(line)).push_back('\n');
    return out;
  }

 private:
  // The help's lines after `line` (what the first of them continues), all but the first (or, with
  // `indent_first`, all) indented by `indent`; `line` alone when the help has no line.
  void write_help(StyledText line, std::string_view help, std::size_t indent, std::size_t width,
                  bool indent_first) {
    const std::vector<StyledText> lines = render::wrap_help_text(StyledText::plain(help), width);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 || indent_first) line.append(std::string(indent, ' '));
      line.append(lines[i]);
      // The exchange hands over the finished line and leaves an empty one, so the label appears
      // only before the first help line.
      add(std::exchange(line, StyledText()));
    }
    // Without this a label whose help wraps to no line at all would be lost.
    if (lines.empty()) add(std::move(line));
  }

  std::size_t width_;
  bool styles_;
  std::vector<StyledText> lines_;
};

// The command named by the path below the root (names that do not match stop the walk).
const CommandSpec& command_at(const CommandSpec& root, const std::vector<std::string>& path) {
  // The walk starts at 1 because path[0] is the root's own name; an empty path gives the root too.
  // For {"kestrix", "plugins", "install"} it goes down two levels. The result refers into the
  // tables under `root` and must not outlive them.
  const CommandSpec* command = &root;
  for (std::size_t i = 1; i < path.size(); ++i) {
    auto it = std::find_if(command->subcommands.begin(), command->subcommands.end(),
                           [&](const CommandSpec& subcommand) { return subcommand.name == path[i]; });
    if (it == command->subcommands.end()) break;
    command = &*it;
  }
  return *command;
}

bool has_options(const CommandSpec& command) {
  return std::any_of(command.arguments.begin(), command.arguments.end(),
                     [](const ArgumentSpec& argument) { return !argument.positional(); });
}

// The command is named by the path, so a nested one shows its parents as well. A required
// positional is written <NAME>, an optional one [NAME], in table order. [OPTIONS] depends on the
// table alone: a command whose only option is the built-in -h does not show it.
StyledText usage(const CommandSpec& command, const std::vector<std::string>& path) {
  StyledText out = StyledText::plain(fmt::format("{}", fmt::join(path, " ")), kLiteral);
  if (has_options(command)) out.append(" [OPTIONS]");
  for (const ArgumentSpec& argument : command.arguments) {
    if (!argument.positional()) continue;
    out.append(argument.required ? " <" : " [");
    out.append(argument.value_name);
    out.append(argument.required ? ">" : "]");
  }
  if (!command.subcommands.empty()) out.append(" <COMMAND>");
  return out;
}

// "Usage: " and the usage of the command.
StyledText usage_line(const CommandSpec& command, const std::vector<std::string>& path) {
  StyledText line = StyledText::plain("Usage:", kHeading);
  line.append(" ");
  line.append(usage(command, path));
  return line;
}

// The four spaces are as wide as "-p, ", which keeps the long names in one column whether or not
// there is a short form.
std::string option_label(const ArgumentSpec& argument) {
  std::string label = argument.short_name != '\0' ? fmt::format("-{}, ", argument.short_name) : "    ";
  return label + argument_display(argument);
}

// The help text with the parser's note of the default, unless the text already names it.
std::string argument_help(const ArgumentSpec& argument) {
  // A default of 10 turns "Most results" into "Most results [default: 10]", while a help text
  // already holding "default: 10" is left as it is.
  const bool names_default =
      argument.help.find(fmt::format("default: {}", argument.default_value)) != std::string_view::npos;
  if (argument.default_value.empty() || names_default) return std::string(argument.help);
  return fmt::format("{} [default: {}]", argument.help, argument.default_value);
}

std::string render_help(const CommandSpec& command, const std::vector<std::string>& path, bool long_form,
                        std::size_t width, bool styles) {
  HelpWriter writer(width, styles);
  const bool has_long = !command.long_description.empty();
  // The long form falls back to the summary when the command has no long description.
  writer.paragraph(long_form && has_long ? command.long_description : command.summary);
  writer.empty_line();
  writer.add(usage_line(command, path));

  if (!command.subcommands.empty()) {
    std::vector<Row> rows;
    for (const CommandSpec& subcommand : command.subcommands) {
      rows.push_back({std::string(subcommand.name), std::string(subcommand.summary)});
    }
    // This row is added here and not read from the subcommand table, as are the rows for -h and -V
    // below.
    rows.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    writer.empty_line();
    writer.add(StyledText::plain("Commands:", kHeading));
    writer.rows(rows);
  }

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const ArgumentSpec& argument : command.arguments) {
    if (argument.positional()) {
      positionals.push_back({argument_display(argument), argument_help(argument)});
    } else {
      options.push_back({option_label(argument), argument_help(argument)});
    }
  }
  std::string help_help = "Print help";
  // Each form points to the other, but only where a long description makes them differ.
  if (has_long) help_help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_help});
  if (!command.version.empty()) options.push_back({"-V, --version", "Print version"});
  if (!positionals.empty()) {
    writer.empty_line();
    writer.add(StyledText::plain("Arguments:", kHeading));
    writer.rows(positionals);
  }
  // Unlike the arguments, this section needs no check for emptiness: it holds at least the -h row.
  writer.empty_line();
  writer.add(StyledText::plain("Options:", kHeading));
  writer.rows(options);

  if (!command.closing_text.empty()) {
    writer.empty_line();
    writer.paragraph(command.closing_text);
  }
  return writer.text();
}

}  // namespace

std::string render_argument_error(const ArgumentError& error, const CommandSpec& root, std::size_t width,
                                  bool styles) {
  const CommandSpec& command = command_at(root, error.command_path);
  // The first three kinds are answers in their own right and return without the "error:" label;
  // all other kinds share the error layout below.
  switch (error.kind) {
    case ArgumentErrorKind::DisplayHelp:
      return render_help(command, error.command_path, error.long_help, width, styles);
    case ArgumentErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      // Help shown for want of arguments is the short form, whatever long_help says.
      return render_help(command, error.command_path, false, width, styles);
    case ArgumentErrorKind::DisplayVersion:
      return fmt::format("{} {}\n", root.name, root.version);
    default:
      break;
  }
  // The message is written as the parser worded it, the user's arguments quoted as given.
  const HelpWriter writer(width, styles);
  // The tip brings its own blank line, so without a suggestion the usage follows the message after
  // a single one.
  std::string tip;
  if (!error.suggestion.empty()) {
    StyledText line = StyledText::plain("  tip: did you mean '");
    line.append(error.suggestion, kLiteral);
    line.append("'?");
    tip = writer.rendered(line) + "\n\n";
  }
  StyledText more = StyledText::plain("For more information, try '");
  more.append("--help", kLiteral);
  more.append("'.");
  return fmt::format("{} {}\n\n{}{}\n\n{}\n", writer.rendered(StyledText::plain("error:", kErrorLabel)),
                     error.message, tip, writer.rendered(usage_line(command, error.command_path)),
                     writer.rendered(more));
}

}  // namespace kestrix::cli
