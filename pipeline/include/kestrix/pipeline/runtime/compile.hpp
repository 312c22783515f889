#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/action_binding.hpp"
#include "kestrix/pipeline/runtime/action_loading.hpp"
#include "kestrix/pipeline/runtime/plugins.hpp"
#include "kestrix/pipeline/runtime/resolver.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "kestrix/pipeline/verifier/flow_facts.hpp"

// Compiling pipeline text into a Pipeline that is ready to run: parse, validate, register the
// declared plugins, build the import table, then resolve, load and instantiate every called
// action. Everything is found in the local caches; nothing is downloaded.
//
// The passes can also be run one by one, each with its own error (the check command runs them in
// an order of its own and reports each error in its own way):
//   parse_pipeline (parser)          the syntax errors, in the parser's order
//   validate_semantics (verifier)    the message of the first violation
//   load_plugins (plugins.hpp)       its message
//   build_import_table (resolver.hpp) its message
//   load_called_actions (below)      the failing action's name and message
namespace kestrix {

// Called name (exactly as the call steps write it) to the action it runs; `emit` has no entry.
using ActionMap = std::unordered_map<std::string, std::shared_ptr<const ActionInstance>>;

// A compiled pipeline; immutable once made. The plugin registry is not held here: every
// instance that needs plugins holds it through its handle.
struct Pipeline {
  Program program;                           // as the parser returned it
  std::shared_ptr<ActionRegistry> registry;  // this compilation's own
  ActionMap actions;
  ProgramDependencies dependencies;  // program_dependencies of the program's flows
};

// Where compilation looks for prepared actions and plugins, each list in search order.
struct SearchPaths {
  std::vector<std::filesystem::path> action_roots;
  std::vector<std::filesystem::path> plugin_roots;
};

// The search paths the settings, the home folder among them, and this process's executable give
// (action_search_roots and plugin_search_roots).
SearchPaths search_paths(const Settings& settings);

// The Parse error for the parser's errors: "Syntax error in pipeline: " and their texts joined by ", ".
PipelineError syntax_error(std::span<const ParseError> errors);

// Why a called action could not be made ready: its name as called and the text of the failing
// step (resolve_action, load_action or instantiate_action).
struct ActionLoadError {
  std::string name;
  std::string message;

  bool operator==(const ActionLoadError&) const = default;
};

// One called name resolved through the imports, loaded through the registry and instantiated
// with a new reference to the pipeline's plugins.
std::expected<std::shared_ptr<const ActionInstance>, std::string> load_called_action(
    const ImportTable& imports, std::string_view name, ActionRegistry& registry,
    std::shared_ptr<const PluginRegistry> plugins);

// Every distinct action the flows call (first-seen order, `emit` left out), each made ready by
// load_called_action; the first failure ends the pass and names its action.
std::expected<ActionMap, ActionLoadError> load_called_actions(
    const std::vector<Flow>& flows, const ImportTable& imports, ActionRegistry& registry,
    const std::shared_ptr<const PluginRegistry>& plugins);

// All passes in order: Parse, Compile or Action errors; the first failure ends the compilation
// and releases what it built (snapshots already written into the caches stay).
std::expected<Pipeline, PipelineError> compile_pipeline(std::string_view source, const SearchPaths& paths);

}  // namespace kestrix
