#include "kestrix/pipeline/cli/help_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "argument_names.hpp"
#include "kestrix/pipeline/cli/terminal/style.hpp"

namespace kestrix::cli {
namespace {

constexpr Style kHeading{.bold = true, .underline = true};
constexpr Style kLiteral{.bold = true};
constexpr Style kErrorLabel{.bold = true, .color = Color::Red};
// Help texts narrower than this move below their label.
constexpr std::size_t kMinimumHelpWidth = 20;
constexpr std::size_t kHelpIndentBelowLabel = 10;

struct Row {
  std::string label;
  std::string help;
};

class HelpWriter {
 public:
  HelpWriter(std::size_t width, bool styles) : width_(std::max<std::size_t>(width, 1)), styles_(styles) {}

  std::string heading(std::string_view text) const { return styled(text, kHeading, styles_); }
  std::string literal(std::string_view text) const { return styled(text, kLiteral, styles_); }
  std::string error_label() const { return styled("error:", kErrorLabel, styles_); }

  // A text whose lines (at "\n") are each wrapped at the console width.
  void paragraph(std::string_view text) {
    while (true) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      for (const std::string& line : wrap_words(text.substr(0, end), width_))
        out_.append(line).push_back('\n');
      if (end == text.size()) break;
      text.remove_prefix(end + 1);
    }
  }

  // Labels in one column, their help texts aligned in the next and wrapped at the console width.
  void rows(const std::vector<Row>& rows) {
    std::size_t label_width = 0;
    for (const Row& row : rows) label_width = std::max(label_width, display_width(row.label));
    const std::size_t column = 2 + label_width + 2;
    const bool beside = width_ >= column + kMinimumHelpWidth;
    for (const Row& row : rows) {
      // The blank place of a missing short form stays unstyled.
      const std::size_t blank = row.label.find_first_not_of(' ');
      out_.append(2 + blank, ' ').append(literal(std::string_view(row.label).substr(blank)));
      if (beside) {
        out_.append(label_width - display_width(row.label) + 2, ' ');
        write_help(row.help, column, width_ - column, false);
      } else {
        out_.push_back('\n');
        const std::size_t help_width = width_ > kHelpIndentBelowLabel + kMinimumHelpWidth
                                           ? width_ - kHelpIndentBelowLabel
                                           : kMinimumHelpWidth;
        write_help(row.help, kHelpIndentBelowLabel, help_width, true);
      }
    }
  }

  std::string& text() { return out_; }

 private:
  void write_help(std::string_view help, std::size_t indent, std::size_t width, bool indent_first) {
    const std::vector<std::string> lines = wrap_words(help, width);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 || indent_first) out_.append(indent, ' ');
      out_.append(lines[i]).push_back('\n');
    }
    if (lines.empty()) out_.push_back('\n');
  }

  std::size_t width_;
  bool styles_;
  std::string out_;
};

// The command named by the path below the root (names that do not match stop the walk).
const CommandSpec& command_at(const CommandSpec& root, const std::vector<std::string>& path) {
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

std::string usage(const HelpWriter& writer, const CommandSpec& command,
                  const std::vector<std::string>& path) {
  std::string out = writer.literal(fmt::format("{}", fmt::join(path, " ")));
  if (has_options(command)) out.append(" [OPTIONS]");
  for (const ArgumentSpec& argument : command.arguments) {
    if (!argument.positional()) continue;
    out.append(argument.required ? " <" : " [")
        .append(argument.value_name)
        .append(argument.required ? ">" : "]");
  }
  if (!command.subcommands.empty()) out.append(" <COMMAND>");
  return out;
}

std::string option_label(const ArgumentSpec& argument) {
  std::string label = argument.short_name != '\0' ? fmt::format("-{}, ", argument.short_name) : "    ";
  return label + argument_display(argument);
}

std::string argument_help(const ArgumentSpec& argument) {
  if (argument.default_value.empty()) return std::string(argument.help);
  return fmt::format("{} [default: {}]", argument.help, argument.default_value);
}

std::string render_help(const CommandSpec& command, const std::vector<std::string>& path, bool long_form,
                        std::size_t width, bool styles) {
  HelpWriter writer(width, styles);
  const bool has_long = !command.long_description.empty();
  writer.paragraph(long_form && has_long ? command.long_description : command.summary);
  writer.text()
      .append("\n")
      .append(writer.heading("Usage:"))
      .append(" ")
      .append(usage(writer, command, path));
  writer.text().push_back('\n');

  if (!command.subcommands.empty()) {
    std::vector<Row> rows;
    for (const CommandSpec& subcommand : command.subcommands) {
      rows.push_back({std::string(subcommand.name), std::string(subcommand.summary)});
    }
    rows.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    writer.text().append("\n").append(writer.heading("Commands:")).push_back('\n');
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
  if (has_long) help_help += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_help});
  if (!command.version.empty()) options.push_back({"-V, --version", "Print version"});
  if (!positionals.empty()) {
    writer.text().append("\n").append(writer.heading("Arguments:")).push_back('\n');
    writer.rows(positionals);
  }
  writer.text().append("\n").append(writer.heading("Options:")).push_back('\n');
  writer.rows(options);

  if (!command.closing_text.empty()) {
    writer.text().push_back('\n');
    writer.paragraph(command.closing_text);
  }
  return std::move(writer.text());
}

}  // namespace

std::string render_argument_error(const ArgumentError& error, const CommandSpec& root, std::size_t width,
                                  bool styles) {
  const CommandSpec& command = command_at(root, error.command_path);
  switch (error.kind) {
    case ArgumentErrorKind::DisplayHelp:
      return render_help(command, error.command_path, error.long_help, width, styles);
    case ArgumentErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      return render_help(command, error.command_path, false, width, styles);
    case ArgumentErrorKind::DisplayVersion:
      return fmt::format("{} {}\n", root.name, root.version);
    default:
      break;
  }
  HelpWriter writer(width, styles);
  return fmt::format("{} {}\n\n{} {}\n\nFor more information, try '{}'.\n", writer.error_label(),
                     error.message, writer.heading("Usage:"), usage(writer, command, error.command_path),
                     writer.literal("--help"));
}

}  // namespace kestrix::cli
