#include "kestrix/pipeline/runtime/compile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/runtime/imports.hpp"
#include "kestrix/pipeline/runtime/plugins.hpp"

namespace kestrix {

std::expected<Pipeline, PipelineError> compile_pipeline(std::string_view source) {
  auto program = parse_pipeline(source);
  if (!program) {
    std::vector<std::string> texts;
    texts.reserve(program.error().size());
    for (const ParseError& error : program.error()) texts.push_back(format_parse_error(error));
    return std::unexpected(
        PipelineError::parse(fmt::format("Syntax error in pipeline: {}", fmt::join(texts, ", "))));
  }
  if (auto valid = validate_semantics(*program); !valid) {
    return std::unexpected(PipelineError::compile(std::move(valid.error())));
  }

  auto registry = std::make_shared<ActionRegistry>(action_search_roots());
  ActionMap actions;

  auto plugins = load_plugins(program->plugins, plugin_search_dirs());
  if (!plugins) return std::unexpected(PipelineError::action(std::move(plugins.error())));

  auto imports = build_import_table(program->imports);
  if (!imports) return std::unexpected(PipelineError::compile(std::move(imports.error())));

  for (const std::string& name : action_names(program->flows)) {
    auto identity = resolve_action(*imports, name, *registry);
    if (!identity) return std::unexpected(PipelineError::action(std::move(identity.error())));
    auto loaded = load_action(*registry, *identity);
    if (!loaded) return std::unexpected(PipelineError::action(std::move(loaded.error())));
    auto instance = instantiate_action(**loaded, *plugins);
    if (!instance) return std::unexpected(PipelineError::action(std::move(instance.error())));
    actions.emplace(name, std::move(*instance));
  }
  return Pipeline{std::move(*program), std::move(registry), std::move(actions)};
}

}  // namespace kestrix
