#include "kept_pipelines.hpp"

#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "compiled_object.hpp"
#include "guard.hpp"
#include "interpreter_lock.hpp"
#include "kestrix/pipeline/runtime/compiled_files.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "module_functions.hpp"

namespace kestrix::python {

namespace {

struct KeptPipeline {
  std::shared_ptr<const std::string> source;
  // With this process's executable folder, they give the search roots.
  Settings settings;
  std::shared_ptr<const Pipeline> compiled;
  CompiledFiles files;
};

struct KeptPipelines {
  std::list<KeptPipeline> entries;  // the most recently used first
  std::size_t text_bytes = 0;
};

// Leaked on purpose, as the library cache is: the kept pipelines hold libraries that no static
// destructor may release after the interpreter has gone.
KeptPipelines& kept() {
  static auto* pipelines = new KeptPipelines;
  return *pipelines;
}

void forget(KeptPipelines& pipelines, std::list<KeptPipeline>::iterator entry) {
  pipelines.text_bytes -= entry->source->size();
  pipelines.entries.erase(entry);
}

// The kept compilation of `source` with `settings` while its files are as they were, moved to the
// front; else nothing, a stale one forgotten.
std::list<KeptPipeline>::iterator find_kept(KeptPipelines& pipelines, const std::string& source,
                                            const Settings& settings) {
  for (auto entry = pipelines.entries.begin(); entry != pipelines.entries.end(); ++entry) {
    if (*entry->source != source || entry->settings != settings) continue;
    if (!entry->files.unchanged()) {
      forget(pipelines, entry);
      return pipelines.entries.end();
    }
    pipelines.entries.splice(pipelines.entries.begin(), pipelines.entries, entry);
    return pipelines.entries.begin();
  }
  return pipelines.entries.end();
}

void keep(KeptPipelines& pipelines, KeptPipeline pipeline) {
  const std::size_t bytes = pipeline.source->size();
  if (bytes > kKeptTextBytes) return;
  pipelines.entries.push_front(std::move(pipeline));
  pipelines.text_bytes += bytes;
  while (pipelines.entries.size() > kKeptPipelines || pipelines.text_bytes > kKeptTextBytes) {
    forget(pipelines, std::prev(pipelines.entries.end()));
  }
}

constexpr auto kConcurrent = RunnablePipeline::Runs::Concurrent;

std::optional<RunnablePipeline> kept_runnable(const std::string& source, const Settings& settings) {
  KeptPipelines& pipelines = kept();
  auto found = find_kept(pipelines, source, settings);
  if (found == pipelines.entries.end()) return std::nullopt;
  return runnable(found->compiled, found->source, kConcurrent);
}

// A failure is not kept: the next unpickle, or the next use of the object that failed, compiles
// again, and finds what has been installed meanwhile.
std::expected<RunnablePipeline, PipelineError> compile_and_keep(std::shared_ptr<const std::string> source,
                                                                Settings settings) {
  const SearchPaths paths = search_paths(settings);
  std::expected<std::shared_ptr<const Pipeline>, PipelineError> compiled;
  {
    CommandScope interrupts(python_signal_raised, kInterpreterLockReleasedInWaits);
    compiled = compile_in_scope(*source, paths, interrupts);
  }
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  KeptPipelines& pipelines = kept();
  // Another thread may have kept the same meanwhile (the lock is released in waits).
  if (auto found = find_kept(pipelines, *source, settings); found != pipelines.entries.end()) {
    forget(pipelines, found);
  }
  // Not kept when an install replaced one of its actions while it was compiled.
  if (std::optional<CompiledFiles> files = compiled_files(**compiled, paths)) {
    keep(pipelines, KeptPipeline{source, std::move(settings), *compiled, std::move(*files)});
  }
  return runnable(std::move(*compiled), std::move(source), kConcurrent);
}

}  // namespace

PyObject* pipeline_from_pickle(std::string source) {
  Settings settings = read_settings();
  if (auto found = kept_runnable(source, settings)) return new_pipeline_object(std::move(*found));
  auto shared_source = std::make_shared<const std::string>(std::move(source));
  auto compiled = compile_and_keep(shared_source, std::move(settings));
  if (!compiled) return new_uncompiled_pipeline_object(std::move(shared_source));
  return new_pipeline_object(std::move(*compiled));
}

std::expected<RunnablePipeline, PipelineError> runnable_from_pickle(
    const std::shared_ptr<const std::string>& source) {
  Settings settings = read_settings();
  if (auto found = kept_runnable(*source, settings)) return std::move(*found);
  return compile_and_keep(source, std::move(settings));
}

}  // namespace kestrix::python
