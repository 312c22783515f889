#pragma once

// Static evaluation of shape contracts: without running anything, each flow of a pipeline is walked
// step by step, carrying the static type of the stream payload and of the variables, and every called
// action's shapecheck entry is asked whether it accepts what would reach it. Only shapecheck is ever
// called, never process; every answer becomes a row of the report. A hard error (a text) ends the
// whole evaluation.

#include <expected>
#include <string>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/shape_report.hpp"
#include "kestrix/pipeline/verifier/type_env.hpp"

namespace kestrix {

// Nothing, or the hard error.
using ShapeDone = std::expected<void, std::string>;

// Every top-level flow in source order, each starting without a stream type and seeing the parameters
// and the taps of the flows before it. The report, or the first hard error.
std::expected<ShapeReport, std::string> check_pipeline_shapes(const Program& program,
                                                              const ActionLookup& actions);

// The steps of one flow; `stream` holds the incoming stream type, and afterwards the one after the
// flow. The flow's location is "Flow 2" or a flow of a block ("Flow 1/step 2/each $frame/flow 1").
// The stream type is handed down by reference, since every level of nesting holds what it is handed
// on the stack.
ShapeDone check_step_shape(ShapeReport& report, const Flow& flow, StreamType& stream, TypeEnv& env,
                           const ActionLookup& actions, LocationId flow_location);

// The flows of a block one after the other, each starting with the stream type the one before ended
// with; a block without flows leaves the incoming stream type as it is.
ShapeDone check_step_list(ShapeReport& report, const std::vector<Flow>& flows, StreamType& stream,
                          TypeEnv& env, const ActionLookup& actions, LocationId block_location);

// Stores each parameter's declared type under its name, in declaration order.
void param_type_env(const std::vector<ParamDecl>& params, TypeEnv& env);

}  // namespace kestrix
