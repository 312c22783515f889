#pragma once

// Running a parsed program with any action lookup, without a compiled pipeline: what run_pipeline
// does once it has its actions, for the benchmarks that open their actions without a cache.

#include <expected>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/runtime/outputs.hpp"
#include "kestrix/pipeline/verifier/flow_facts.hpp"

namespace kestrix {

// Binds the inputs as run_pipeline does and runs the program's flows with the given actions, which
// are only read (and may be shared by concurrent runs); `dependencies` are program_dependencies of
// its flows, worked out beforehand as a compiled pipeline holds them.
std::expected<OutputMap, PipelineError> run_program(const Program& program,
                                                    const ProgramDependencies& dependencies,
                                                    const ActionLookup& actions, std::vector<Payload> inputs);

}  // namespace kestrix
