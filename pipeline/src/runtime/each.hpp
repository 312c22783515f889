#pragma once

// 'each' loops: the active stream payload split along its iteration axis, the body run once per
// element in parallel on the worker pool, each iteration in its own child scope, and the results
// restacked in index order.

#include <expected>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/pipeline_error.hpp"
#include "kestrix/parser/syntax.hpp"
#include "scopes.hpp"
#include "steps.hpp"

namespace kestrix {

std::expected<Payload, PipelineError> run_each_step(const ActionLookup& actions, const Step::Each& each,
                                                    Payload loop_payload, Scope scope);

// One iteration: element `index` of the loop payload through the body in a fresh child scope. The
// element borrows from `source`, the loop payload itself or a stand-in for it (iteration_source),
// which must outlive the iteration's output.
std::expected<Payload, PipelineError> run_each_iteration(const ActionLookup& actions, const Step::Each& each,
                                                         const Payload& source, const Payload& loop_payload,
                                                         Scope scope, std::uint64_t index);

}  // namespace kestrix
