#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/pipeline_error.hpp"
#include "kestrix/pipeline/runtime/action_binding.hpp"
#include "kestrix/pipeline/runtime/action_loading.hpp"

// Compiling pipeline text into a Pipeline that is ready to run: parse, validate, register the
// declared plugins, build the import table, then resolve, load and instantiate every called
// action. Everything is found in the local caches; nothing is downloaded.
namespace kestrix {

// Called name (exactly as the call steps write it) to the action it runs; `emit` has no entry.
using ActionMap = std::unordered_map<std::string, std::shared_ptr<const ActionInstance>>;

// A compiled pipeline; immutable once made. The plugin registry is not held here: every
// instance that needs plugins holds it through its handle.
struct Pipeline {
  Program program;                           // as the parser returned it
  std::shared_ptr<ActionRegistry> registry;  // this compilation's own
  ActionMap actions;
};

// Parse, Compile or Action errors; the first failure ends the compilation and releases what it
// built (snapshots already written into the caches stay).
std::expected<Pipeline, PipelineError> compile_pipeline(std::string_view source);

}  // namespace kestrix
