/*
 * Parses a whole source text into a Program or a list of errors. program_parser repeats
 * top_level_item between paddings, and file_item moves each item into the list for its kind.
 * parse_pipeline then gathers the failures recorded in the Input along the way and the one that
 * stopped the rule, if any, and returns a Program only when there are none.
 */
#include "kestrix/parser/parse_pipeline.hpp"

#include <utility>
#include <variant>

#include "declarations.hpp"
#include "flows.hpp"
#include "kestrix/support/interrupt.hpp"
#include "lexical.hpp"
#include "padding.hpp"
#include "program_rules.hpp"

namespace kestrix {
namespace parser {
namespace {

template <class T>
Result<TopLevelItem> as_item(Result<T> result) {
  if (!result) return failure<TopLevelItem>(std::move(result.error()));
  return success(TopLevelItem{std::move(result->value)}, result->pos, std::move(result->alt));
}

// Items of one kind keep their source order, but their order relative to other kinds is not kept.
// The last branch takes whatever is left as a Flow, so a new alternative needs a branch of its
// own, or std::get throws.
void file_item(TopLevelItem&& item, Program& program) {
  if (auto* plugin = std::get_if<PluginDecl>(&item)) {
    program.plugins.push_back(std::move(*plugin));
  } else if (auto* import = std::get_if<ImportDecl>(&item)) {
    program.imports.push_back(std::move(*import));
  } else if (auto* param = std::get_if<ParamDecl>(&item)) {
    program.params.push_back(std::move(*param));
  } else {
    program.flows.push_back(std::move(std::get<Flow>(item)));
  }
}

}  // namespace

Result<TopLevelItem> top_level_item(Input& in, std::size_t pos) {
  return choice<TopLevelItem>(
      in, pos, [](Input& i, std::size_t p) { return as_item(plugin_declaration(i, p)); },
      [](Input& i, std::size_t p) { return as_item(import_declaration(i, p)); },
      [](Input& i, std::size_t p) { return as_item(accept_declaration(i, p)); },
      [](Input& i, std::size_t p) { return as_item(flow_parser(i, p)); });
}

Result<Program> program_parser(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  Program program;
  seq.take(repeat(
      in, seq.pos(), 0, [](Input& i, std::size_t p) { return top_level_item(i, p); },
      [&program](TopLevelItem&& item) { file_item(std::move(item), program); }));
  skip_padding(in, seq);
  // The repetition stops at text no item matches, so requiring the end here is what turns leftover
  // text into an error.
  if (!seq.take(end_of_input(in, seq.pos()))) return seq.fail<Program>();
  return seq.succeed(std::move(program));
}

}  // namespace parser

std::expected<Program, std::vector<ParseError>> parse_pipeline(std::string_view source) {
  parser::Input in(source);
  parser::Result<Program> result = parser::program_parser(in, 0);
  // Stopped early: whatever the rules made of it, the one error is the interrupt.
  if (interrupt_seen()) {
    return std::unexpected(std::vector<ParseError>{
        {{}, ParseErrorReason::custom(std::string(kInterruptedMessage)), {}, std::nullopt, 0}});
  }
  std::vector<ParseError> errors;
  errors.reserve(in.recorded().size() + 1);
  // A recorded failure makes the parse fail even when the program rule succeeded.
  for (const parser::Failure& recorded : in.recorded()) errors.push_back(in.to_parse_error(recorded));
  if (!result) errors.push_back(in.to_parse_error(result.error()));
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return std::move(result->value);
}

}  // namespace kestrix
