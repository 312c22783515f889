/*
 * Compiles pipeline source into a Pipeline whose called actions are loaded and bound to its
 * plugins. Control runs through parsing, semantic checks, plugin loading, import resolution and
 * action loading, and stops at the first stage that fails. Each stage wraps its failure in a
 * PipelineError of the matching kind: parse, compile or action.
 */
#include "kestrix/pipeline/runtime/compile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/action_names.hpp"
#include "kestrix/pipeline/verifier/validate.hpp"

namespace kestrix {

SearchPaths search_paths(const Settings& settings) {
  return SearchPaths{action_search_roots(settings), plugin_search_roots(settings)};
}

// Reports all the parse errors in one message: two errors A and B give "Syntax error in pipeline:
// A, B".
PipelineError syntax_error(std::span<const ParseError> errors) {
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const ParseError& error : errors) texts.push_back(format_parse_error(error));
  return PipelineError::parse(fmt::format("Syntax error in pipeline: {}", fmt::join(texts, ", ")));
}

std::expected<std::shared_ptr<const ActionInstance>, std::string> load_called_action(
    const ImportTable& imports, std::string_view name, ActionRegistry& registry,
    std::shared_ptr<const PluginRegistry> plugins) {
  auto identity = resolve_action(imports, name, registry);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto loaded = load_action(registry, *identity);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return instantiate_action(**loaded, std::move(plugins));
}

// Stops at the first action that fails, and returns its name beside the message. Two names that
// resolve to one identity get separate instances, but share one LoadedAction through the
// registry's cache.
std::expected<ActionMap, ActionLoadError> load_called_actions(
    const std::vector<Flow>& flows, const ImportTable& imports, ActionRegistry& registry,
    const std::shared_ptr<const PluginRegistry>& plugins) {
  ActionMap actions;
  for (std::string& name : action_names(flows)) {
    auto instance = load_called_action(imports, name, registry, plugins);
    // The name is moved either here or into the map below, never both, as this branch returns.
    if (!instance) return std::unexpected(ActionLoadError{std::move(name), std::move(instance.error())});
    actions.emplace(std::move(name), std::move(*instance));
  }
  return actions;
}

std::expected<Pipeline, PipelineError> compile_pipeline(std::string_view source, const SearchPaths& paths) {
  auto program = parse_pipeline(source);
  if (!program) return std::unexpected(syntax_error(program.error()));
  // Semantics are checked before any plugin or action is loaded, so an invalid program is refused
  // without opening a library.
  if (auto valid = validate_semantics(*program); !valid) {
    return std::unexpected(PipelineError::compile(std::move(valid.error())));
  }

  // A new registry for every compilation, so its cache starts empty; the Pipeline takes it over at
  // the end.
  auto registry = std::make_shared<ActionRegistry>(paths.action_roots);

  auto plugins = load_plugins(program->plugins, paths.plugin_roots);
  if (!plugins) return std::unexpected(PipelineError::action(std::move(plugins.error())));

  auto imports = build_import_table(program->imports);
  if (!imports) return std::unexpected(PipelineError::compile(std::move(imports.error())));

  auto actions = load_called_actions(program->flows, *imports, *registry, *plugins);
  if (!actions) return std::unexpected(PipelineError::action(std::move(actions.error().message)));
  // Must come before the return, which moves the program and its flows away.
  ProgramDependencies dependencies = program_dependencies(program->flows);
  return Pipeline{std::move(*program), std::move(registry), std::move(*actions), std::move(dependencies)};
}

}  // namespace kestrix
