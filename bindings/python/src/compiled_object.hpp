#pragma once

// Compiling a text into a Python Pipeline object: the work load, from_str and unpickling share.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/support/interrupt.hpp"
#include "pipeline_object.hpp"

namespace kestrix::python {

// `text` compiled against `paths` inside the caller's CommandScope `interrupts`, with the
// interpreter lock held except in the scope's waits. A failure is its error; an interrupt raises
// the handler's exception (KeyboardInterrupt), not the error the stopped work gives.
std::expected<std::shared_ptr<const Pipeline>, PipelineError> compile_in_scope(
    std::string_view text, const SearchPaths& paths, const CommandScope& interrupts);

// As compile_in_scope, a failure raised as its Python exception.
std::shared_ptr<const Pipeline> compile_or_raise(std::string_view text, const SearchPaths& paths,
                                                 const CommandScope& interrupts);

// What a Pipeline object needs to run `compiled`, which was compiled from `source`.
RunnablePipeline runnable(std::shared_ptr<const Pipeline> compiled, std::shared_ptr<const std::string> source,
                          RunnablePipeline::Runs runs);

}  // namespace kestrix::python
