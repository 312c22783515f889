#include "compiled_object.hpp"

#include <utility>

#include "errors.hpp"
#include "guard.hpp"
#include "kestrix/pipeline/runtime/run.hpp"

namespace kestrix::python {

std::shared_ptr<const Pipeline> compile_or_raise(std::string_view text, const SearchPaths& paths,
                                                 const CommandScope& interrupts) {
  auto compiled = compile_pipeline(text, paths);
  if (interrupts.interrupted()) throw PythonError{};
  if (!compiled) raise_pipeline_error(std::move(compiled.error()));
  return std::make_shared<const Pipeline>(std::move(*compiled));
}

PyObject* wrap_compiled(std::shared_ptr<const Pipeline> compiled, std::shared_ptr<const std::string> source,
                        RunnablePipeline::Runs runs) {
  RunnablePipeline runnable;
  for (const auto& param : compiled->program.params) runnable.params.push_back(param.name);
  runnable.run = [compiled = std::move(compiled)](InputSlots inputs) {
    return run_pipeline(*compiled, std::move(inputs));
  };
  runnable.source = std::move(source);
  runnable.runs = runs;
  return new_pipeline_object(std::move(runnable));
}

}  // namespace kestrix::python
