#pragma once

// Branch coverage: an if or route chooses its block only at run time, so the static evaluation walks
// every arm from the same starting point and then joins what the arms leave behind. The joins work on
// value descriptions.

#include <span>
#include <string>

#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/parser/syntax.hpp"
#include "kestrix/pipeline/verifier/check.hpp"

namespace kestrix {

// Walks the arms of an If ("then", "else") or a Route ("arm" for each, then "default"), numbered from
// 1 across the step, a missing else or default arm as one without flows. Afterwards the environment
// holds the variables that every arm has, each with the join of its arm types (the report keeps what
// that changed under the step's location), and `stream` the join of the arms' final stream types.
// The step's comparisons play no part. Any other step leaves everything as it is.
ShapeDone check_branch_coverage(ShapeReport& report, const Step& step, StreamType& stream, TypeEnv& env,
                                const ActionLookup& actions, LocationId step_location);

// The least description both fit: unconstrained unless the two have the same form, a single value
// keeps its kinds when they are equal (and its shape, dimension by dimension, when the ranks agree),
// a composite joins its components position by position.
ValueDesc join_value_types(const ffi::ValueTypeDesc& a, const ffi::ValueTypeDesc& b);

// Two dimension lists of equal length: a size where both have it, open elsewhere.
Dimensions join_dims(std::span<const ffi::FfiOptionU64> a, std::span<const ffi::FfiOptionU64> b);

// The arms' final stream types folded by join_value_types; none as soon as one arm has none.
StreamType join_arm_types(StreamType first, std::span<const StreamType> rest);

}  // namespace kestrix
