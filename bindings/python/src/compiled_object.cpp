/*
 * Turns pipeline text into a compiled Pipeline, then into the closure and metadata a Python
 * Pipeline object runs with. compile_in_scope returns compile failures as values, and
 * compile_or_raise turns the same failures into Python exceptions. The result then goes to
 * runnable, whose run closure shares ownership of it.
 */
#include "compiled_object.hpp"

#include <utility>

#include "errors.hpp"
#include "guard.hpp"
#include "kestrix/pipeline/runtime/run.hpp"

namespace kestrix::python {

std::expected<std::shared_ptr<const Pipeline>, PipelineError> compile_in_scope(
    std::string_view text, const SearchPaths& paths, const CommandScope& interrupts) {
  auto compiled = compile_pipeline(text, paths);
  // An interrupt wins over a finished Pipeline as well as over an error.
  if (interrupts.interrupted()) throw PythonError{};
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::make_shared<const Pipeline>(std::move(*compiled));
}

std::shared_ptr<const Pipeline> compile_or_raise(std::string_view text, const SearchPaths& paths,
                                                 const CommandScope& interrupts) {
  auto compiled = compile_in_scope(text, paths, interrupts);
  if (!compiled) raise_pipeline_error(std::move(compiled.error()));
  return std::move(*compiled);
}

RunnablePipeline runnable(std::shared_ptr<const Pipeline> compiled, std::shared_ptr<const std::string> source,
                          RunnablePipeline::Runs runs) {
  RunnablePipeline result;
  for (const auto& param : compiled->program.params) result.params.push_back(param.name);
  // The parameter names are copied before this, since it moves compiled away.
  result.run = [compiled = std::move(compiled)](InputSlots inputs) {
    return run_pipeline(*compiled, std::move(inputs));
  };
  result.source = std::move(source);
  result.runs = runs;
  return result;
}

}  // namespace kestrix::python
