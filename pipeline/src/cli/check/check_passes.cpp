#include "check_passes.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "flow_findings.hpp"
#include "kestrix/core_types/payload_types.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "kestrix/pipeline/runtime/search_roots.hpp"
#include "kestrix/pipeline/runtime/source_file.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/verifier/check.hpp"
#include "kestrix/pipeline/verifier/types.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"
#include "source_spans.hpp"
#include "step_texts.hpp"
#include "verdicts.hpp"

namespace kestrix::cli {
namespace {

using namespace check_detail;

std::string character_text(char32_t c) {
  std::string text;
  utf8::append(text, c);
  return text;
}

// The parser counts in characters, the renderer in bytes.
render::Diagnostic syntax_diagnostic(const render::SourceIndex& source, const ParseError& error,
                                     const std::string& display_name) {
  const std::string reason = parse_reason_text(error);
  // A span is never handed over backwards.
  const render::SourceSpan span =
      render::span_from_characters(source, error.span.start, std::max(error.span.start, error.span.end));
  Report report{"E001", "Syntax error: " + reason, span, {{span, reason, render::LabelColor::Red}}, {}};
  const std::vector<std::string> expected = expected_token_texts(error);
  if (!expected.empty()) report.help.push_back(fmt::format("Expected: {}", fmt::join(expected, ", ")));
  return make_diagnostic(display_name, std::move(report));
}

CheckFailure syntax_failure(const std::string& source, const std::vector<ParseError>& errors,
                            const std::string& display_name) {
  CheckFailure failure{{}, "Kestrix Syntax Verification", {}, {}, "Syntax validation failed"};
  const render::SourceIndex index(source);
  for (const ParseError& error : errors)
    failure.diagnostics.push_back(syntax_diagnostic(index, error, display_name));
  failure.lines.push_back(
      failed_line(fmt::format("Found {} syntax error(s) in {}.", errors.size(), shown_file(display_name))));
  return failure;
}

// Where a semantic error points: the variable it names (from its first "$"), else the word emit
// when it speaks of 'emit', else the start of the source.
render::SourceSpan semantic_error_span(const std::string& source, const std::string& text) {
  if (const std::size_t dollar = text.find('$'); dollar != std::string::npos) {
    std::size_t end = dollar;
    while (end < text.size()) {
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

CheckFailure semantic_failure(const std::string& source, const std::string& message,
                              const std::string& display_name) {
  const std::string text = pipeline_error_text(PipelineError::compile(message));
  CheckFailure failure = diagnosed(
      display_name,
      single_label("E002", text, semantic_error_span(source, text), text,
                   "Kestrix pipelines enforce strict Single Static Assignment (SSA) and emit rules."),
      {failed_line(fmt::format("Semantic error in {}: {}", shown_file(display_name), escape_markup(text)))},
      "Semantic validation failed");
  failure.rule = "Kestrix Semantic & SSA Verification";
  return failure;
}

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

// A default fits when it becomes a payload under the declared type and that payload passes the
// same type test a run applies, so the check never passes a default the run refuses.
bool default_fits(const ParamDecl& param, const PayloadType& type) {
  const std::optional<Payload> payload = default_literal_to_payload(param);
  return payload && !check_payload_type(type, *payload);
}

CheckFailure default_failure(const std::string& source, const ParamDecl& param, const PayloadType& type,
                             const std::string& display_name) {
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

template <class T>
std::vector<T> with_front(const std::optional<T>& first, std::vector<T> rest) {
  if (first) rest.insert(rest.begin(), *first);
  return rest;
}

CheckOutcome run_passes(const std::string& source, const std::string& display_name, const OptionalPath& path,
                        const OptionalPath& plugins_path, const Settings& settings) {
  // The passes over a large file take seconds: an interrupt stops the check between them too.
  auto parsed = parse_pipeline(source);
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!parsed) return std::unexpected(syntax_failure(source, parsed.error(), display_name));
  CheckedPipeline checked{source, std::move(*parsed), {}, {}, {}, {}};
  const Program& program = checked.program;

  auto valid = validate_semantics(program);
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!valid) return std::unexpected(semantic_failure(checked.source, valid.error(), display_name));

  auto imports = build_import_table(program.imports);
  if (!imports) return std::unexpected(plain_error(std::move(imports.error())));
  checked.called_names = action_names(program.flows);
  ActionRegistry registry(with_front(path, action_search_roots(settings)));
  auto plugins = load_plugins(program.plugins, with_front(plugins_path, plugin_search_roots(settings)));
  if (!plugins) return std::unexpected(plain_error(std::move(plugins.error())));
  auto actions = load_called_actions(program.flows, *imports, registry, *plugins);
  if (!actions) return std::unexpected(action_failure(checked.source, actions.error(), display_name));
  checked.actions = std::move(*actions);

  check_detail::WalkEnv env;
  for (const ParamDecl& param : program.params) {
    PayloadType type = annotation_to_type(param.annotation);
    if (param.default_value && !default_fits(param, type)) {
      return std::unexpected(default_failure(checked.source, param, type, display_name));
    }
    env.insert_or_assign(param.name, std::move(type));
  }

  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  auto shapes = check_pipeline_shapes(program, PipelineActions(checked.actions));
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!shapes) return std::unexpected(plain_error(std::move(shapes.error())));
  checked.shapes = std::move(*shapes);

  auto flows =
      walk_flows({checked.source, display_name, program, checked.actions, checked.shapes}, std::move(env));
  if (auto stop = stopped_by_interrupt()) return std::unexpected(std::move(*stop));
  if (!flows) return std::unexpected(std::move(flows.error()));
  checked.flows = std::move(*flows);
  return checked;
}

}  // namespace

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

CheckOutcome check_source(std::string source, const std::string& display_name, const OptionalPath& path,
                          const OptionalPath& plugins_path, const Settings& settings) {
  CheckOutcome outcome = run_passes(source, display_name, path, plugins_path, settings);
  if (!outcome) outcome.error().source = std::move(source);
  return outcome;
}

CheckOutcome run_check_passes(const CliCommand::Check& check, const Settings& settings) {
  const std::string display_name = check.file.native();
  std::error_code error;
  const auto status = std::filesystem::status(check.file, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(CheckFailure{
        {},
        {},
        {},
        {fmt::format("[bold red]Error:[/] Pipeline file '{}' does not exist.", escape_markup(display_name))},
        fmt::format("File '{}' not found", text::escape_controls(display_name))});
  }
  auto source = read_pipeline_file(check.file);
  if (!source) return std::unexpected(plain_error(std::move(source.error().message)));
  return check_source(std::move(*source), display_name, check.path, check.plugins_path, settings);
}

}  // namespace kestrix::cli
