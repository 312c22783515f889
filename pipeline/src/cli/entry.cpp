#include "kestrix/pipeline/cli/entry.hpp"

#include <fmt/format.h>

#include <new>

#include "argument_parser.hpp"
#include "definition.hpp"
#include "help_text.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "parse_cli_matches.hpp"

namespace kestrix::cli {
namespace {

int report(const ArgumentError& error, const CommandSpec& definition, render::Console& console) {
  render::OutputStream& stream = error.to_standard_output() ? console.out : console.err;
  stream.write(render_argument_error(error, definition, stream.width(), stream.styles()));
  return error.exit_code();
}

int run_parsed(std::vector<std::string> args, render::Console& console, const Handlers& handlers) {
  auto matches = match_arguments(cli_definition(), args);
  if (!matches) return report(matches.error(), cli_definition(), console);
  auto cli = parse_cli_matches(std::move(*matches));
  if (!cli) return report(cli.error(), cli_definition(), console);
  // Read once per run, so one command sees one set of values and the next run sees any change.
  const Settings settings = read_settings();
  auto result = run_command(std::move(cli->command), settings, console, handlers);
  // An interrupted command did not fail: the interrupt is reported by whoever asked for it.
  if (interrupt_seen()) return kInterruptedExitCode;
  if (!result) {
    // Messages escape the outside texts they quote; this keeps any text that slipped through (a
    // library's or the system's words) from steering the terminal. Escaping twice changes nothing,
    // and the line breaks of a message of several lines (prep's syntax errors) stay.
    console.err.line(
        fmt::format("Error: {}", text::escape_controls(result.error().message, text::Layout::Kept)));
    return 1;
  }
  return 0;
}

}  // namespace

int run_cli_main(std::vector<std::string> args, render::Console& console, const Handlers& handlers) {
  try {
    return run_parsed(std::move(args), console, handlers);
  } catch (const std::bad_alloc&) {
    // Memory ran out where no step names what it was doing: the command fails all the same, its
    // memory given back and its locks released on the way here.
    if (interrupt_seen()) return kInterruptedExitCode;
    console.err.line("Error: not enough memory");
    return 1;
  }
}

}  // namespace kestrix::cli
