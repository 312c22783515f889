/*
 * Builds the CheckFailure for each kind of finding: a coded diagnostic that points into the
 * source, the verdict lines, and the short error the command returns. Most builders take the same
 * path: find the span of a name in the source, word the report around it, and hand both to
 * diagnosed. Syntax errors instead carry their own spans and can give several diagnostics, and a
 * missing file gives none. Names are put through escape_markup for the verdict lines, which
 * contain console markup such as [bold], while the diagnostic texts take them as they are.
 */
#include "finding_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"
#include "source_spans.hpp"
#include "verdicts.hpp"

namespace kestrix::cli {
namespace {

// The parser reports characters as code points, while the messages are byte strings, so the
// character is encoded first: U+00E9 becomes the two bytes C3 A9.
std::string character_text(char32_t c) {
  std::string text;
  utf8::append(text, c);
  return text;
}

}  // namespace

// A Custom reason already carries its whole message and is returned unchanged. Unexpected leaves
// the switch for the return below it, where an empty `found` means that the input ran out: with
// 'x' found the text is "Unexpected character 'x'", otherwise "Unexpected end of input".
std::string parse_reason_text(const ParseError& error) {
  switch (error.reason.kind) {
    case ParseErrorReason::Kind::Custom:
      return error.reason.message;
    case ParseErrorReason::Kind::Unclosed:
      return fmt::format("Unclosed delimiter '{}'", character_text(error.reason.delimiter));
    case ParseErrorReason::Kind::Unexpected:
      break;
  }
  return "Unexpected " + (error.found ? fmt::format("character '{}'", character_text(*error.found))
                                      : std::string("end of input"));
}

namespace check_detail {
namespace {

// The parser counts in characters, the renderer in bytes.
render::Diagnostic syntax_diagnostic(const render::SourceIndex& source, const ParseError& error,
                                     const std::string& display_name) {
  const std::string reason = parse_reason_text(error);
  // A span is never handed over backwards.
  const render::SourceSpan span =
      render::span_from_characters(source, error.span.start, std::max(error.span.start, error.span.end));
  // The span serves both as the place of the report and as its one label, and the reason is
  // repeated in the title and on that label.
  Report report{"E001", "Syntax error: " + reason, span, {{span, reason, render::LabelColor::Red}}, {}};
  // The help line appears only when the parser knew what it was waiting for; an empty list would
  // otherwise print a bare "Expected: ".
  const std::vector<std::string> expected = expected_token_list(error);
  if (!expected.empty()) report.help.push_back(fmt::format("Expected: {}", fmt::join(expected, ", ")));
  return make_diagnostic(display_name, std::move(report));
}

// Where a semantic error points: the variable it names (from its first "$"), else the word emit
// when it speaks of 'emit', else the start of the source.
render::SourceSpan semantic_error_span(const std::string& source, const std::string& text) {
  // The name runs from the first "$" over letters, digits, "_" and "$". In "'$rate' is taken" the
  // scan passes "$rate" and stops at the closing quote, so "$rate" is looked up in the source. The
  // "$" has to be in the accepted set, since the scan starts on it and would otherwise end at once
  // with an empty name.
  if (const std::size_t dollar = text.find('$'); dollar != std::string::npos) {
    std::size_t end = dollar;
    while (end < text.size()) {
      // Decoding whole code points keeps a name with multi-byte letters in one piece; a malformed
      // byte ends the name, like any other foreign character.
      const utf8::Decoded next = utf8::decode_next(std::string_view(text).substr(end));
      const char32_t c = next.code_point;
      if (!next.valid || !(c == U'_' || c == U'$' || unicode::is_alphanumeric(c))) break;
      end += next.length;
    }
    return find_name_span(source, std::string_view(text).substr(dollar, end - dollar));
  }
  // A text found nowhere gives the source's first character, as the Part's fallback does.
  return find_name_span(source, text.find("'emit'") != std::string::npos ? "emit" : "");
}

// Needs `found.stream` to hold a type, because it is dereferenced for the "Produces" text. The
// blue label marks where the type came from and the red one the action that refuses it.
CheckFailure kind_mismatch(const std::string& source, const FlowFinding& found,
                           const std::string& display_name) {
  const std::string& action = found.name;
  const render::SourceSpan at_action = find_name_span(source, action);
  // Without a previous step there is no second place to show, so both labels fall on the action.
  const render::SourceSpan at_previous =
      found.previous.empty() ? at_action : find_name_span(source, found.previous);
  const std::string produced = payload_type_text_for_message(*found.stream);
  const std::string accepts = payload_kind_text(found.accepted);
  Report report{"E005",
                fmt::format("Data type mismatch: '{}' requires input type {}, but previous step produces {}",
                            action, accepts, produced),
                at_action,
                {{at_previous, fmt::format("Produces {}", produced), render::LabelColor::Blue},
                 {at_action, fmt::format("Action '{}' get_input_type() returned {}", action, accepts),
                  render::LabelColor::Red}},
                {"Insert an explicit conversion action (e.g. 'to_tensor') or adjust the pipeline routing."}};
  return diagnosed(display_name, std::move(report),
                   {failed_line(fmt::format("Type mismatch at step '{}' in {}.", escape_markup(action),
                                            shown_file(display_name)))},
                   "Type mismatch error");
}

// `name` comes without its "$". The sign is added for the search as well as for the texts, so that
// the lookup is for the variable "$x" and not for a bare "x".
CheckFailure undefined_variable(const std::string& source, const std::string& name,
                                const std::string& display_name) {
  return diagnosed(
      display_name,
      single_label(
          "E004", fmt::format("Undefined variable access: '${}'", name), find_name_span(source, "$" + name),
          fmt::format("Variable '${}' is read before being declared or assigned", name),
          fmt::format("Declare '${}' as a parameter with 'accept ${}' or tap it from an earlier flow.", name,
                      name)),
      {failed_line(
          fmt::format("Undefined variable '${}' in {}.", escape_markup(name), shown_file(display_name)))},
      "Undefined variable error");
}

// Shares the code E007 with default_failure; the returned error, "Argument parameter flow error"
// against "Parameter type error", tells the two apart.
CheckFailure argument_piped(const std::string& source, const std::string& name,
                            const std::string& display_name) {
  return diagnosed(
      display_name,
      single_label(
          "E007",
          fmt::format("Parameter '${}' is an argument value and cannot be piped through an action chain",
                      name),
          find_name_span(source, "$" + name),
          "Argument parameters only flow into action arguments, e.g. resample(rate=$rate)",
          "Use a Scalar, Tensor, Image, Audio, Bytes, or Composite parameter for values that flow."),
      {failed_line(fmt::format("Argument parameter '${}' cannot flow in {}.", escape_markup(name),
                               shown_file(display_name)))},
      "Argument parameter flow error");
}

}  // namespace

// The name is escaped twice in different ways: against markup for the console line, and against
// control characters for the returned error.
CheckFailure missing_file_failure(const std::string& display_name) {
  return CheckFailure{
      {},
      {},
      {},
      {fmt::format("[bold red]Error:[/] Pipeline file '{}' does not exist.", escape_markup(display_name))},
      fmt::format("File '{}' not found", text::escape_controls(display_name))};
}

// The failure is put together by hand instead of through diagnosed, since it holds one diagnostic
// per error but a single verdict line with their count. Three errors give three diagnostics and
// "Found 3 syntax error(s)".
CheckFailure syntax_failure(const std::string& source, const std::vector<ParseError>& errors,
                            const std::string& display_name) {
  CheckFailure failure{{}, "Kestrix Syntax Verification", {}, {}, "Syntax validation failed"};
  // Built once, outside the loop, so that all errors share one index of the source.
  const render::SourceIndex index(source);
  for (const ParseError& error : errors)
    failure.diagnostics.push_back(syntax_diagnostic(index, error, display_name));
  failure.lines.push_back(
      failed_line(fmt::format("Found {} syntax error(s) in {}.", errors.size(), shown_file(display_name))));
  return failure;
}

// The message is first turned into a compile error, and the resulting text is used throughout: as
// title, label and verdict, and as the text searched for the variable to point at.
CheckFailure semantic_failure(const std::string& source, const std::string& message,
                              const std::string& display_name) {
  const std::string text = pipeline_error_text(PipelineError::compile(message));
  CheckFailure failure = diagnosed(
      display_name,
      single_label("E002", text, semantic_error_span(source, text), text,
                   "Kestrix pipelines enforce strict Single Static Assignment (SSA) and emit rules."),
      {failed_line(fmt::format("Semantic error in {}: {}", shown_file(display_name), escape_markup(text)))},
      "Semantic validation failed");
  // diagnosed takes no rule argument, so the heading is replaced afterwards.
  failure.rule = "Kestrix Semantic & SSA Verification";
  return failure;
}

// Points at the action's name in the source. The loader's own message goes into the title, while
// the label, the help and the tip stay general and lead to `kestrix prep` with the same file.
CheckFailure action_failure(const std::string& source, const ActionLoadError& error,
                            const std::string& display_name) {
  return diagnosed(
      display_name,
      single_label("E003", fmt::format("Cannot resolve or verify action '{}': {}", error.name, error.message),
                   find_name_span(source, error.name),
                   fmt::format("Dependencies for action '{}' could not be verified", error.name),
                   fmt::format("Run 'kestrix prep {}' first to download and prepare required action binaries "
                               "before running check.",
                               display_name)),
      {failed_line(fmt::format("Cannot prepare action '[bold]{}[/]'.", escape_markup(error.name))),
       fmt::format("[yellow]Tip:[/] Run [bold cyan]kestrix prep {}[/] to install required actions.",
                   escape_markup(display_name))},
      "Action dependency validation failed");
}

CheckFailure default_failure(const std::string& source, const ParamDecl& param, const PayloadType& type,
                             const std::string& display_name) {
  // Both texts are made once, so the title and the label show the default and the type in the same
  // words.
  const std::string shown_default = optional_value_debug(param.default_value);
  const std::string type_text = payload_type_text_for_message(type);
  return diagnosed(
      display_name,
      single_label("E007",
                   fmt::format("Parameter '${}' is declared as {} but cannot hold its default value {}",
                               param.name, type_text, shown_default),
                   find_name_span(source, "$" + param.name),
                   fmt::format("Default {} is incompatible with declared type {}", shown_default, type_text),
                   "Change the declared type, drop the default, or use a matching default value."),
      {failed_line(fmt::format("Parameter '${}' default is incompatible with its declared type in {}.",
                               escape_markup(param.name), shown_file(display_name)))},
      "Parameter type error");
}

// Picks the builder by code. The first two need only the variable's name, whereas a kind mismatch
// also reads the stream type, the accepted kinds and the previous step, so it receives the whole
// finding.
CheckFailure flow_failure(const std::string& source, const FlowFinding& found,
                          const std::string& display_name) {
  switch (found.code) {
    case FlowFinding::Code::UndefinedVariable:
      return undefined_variable(source, found.name, display_name);
    case FlowFinding::Code::ArgumentPiped:
      return argument_piped(source, found.name, display_name);
    case FlowFinding::Code::KindMismatch:
      break;
  }
  return kind_mismatch(source, found, display_name);
}

}  // namespace check_detail
}  // namespace kestrix::cli
