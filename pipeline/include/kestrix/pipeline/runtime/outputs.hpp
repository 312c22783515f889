#pragma once

// What a run hands back: the single-output rule over the emitted outputs.

#include <expected>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/pipeline/runtime/steps.hpp"

namespace kestrix {

// The only output of a run, or the Execution error that says there is none or more than one.
std::expected<Payload, PipelineError> take_single_output(OutputMap outputs);

}  // namespace kestrix
