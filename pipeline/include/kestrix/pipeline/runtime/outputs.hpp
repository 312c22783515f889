#pragma once

// What a run hands back: its emitted outputs by name, and the single-output rule over them.

#include <expected>
#include <string>
#include <unordered_map>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix {

// Output name to emitted payload.
using OutputMap = std::unordered_map<std::string, Payload>;

// The only output of a run, or the Execution error that says there is none or more than one.
std::expected<Payload, PipelineError> take_single_output(OutputMap outputs);

}  // namespace kestrix
