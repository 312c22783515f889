#pragma once

// Read-only statistics over a tensor's elements and the scalar read-outs. The three
// statistics are parallel reductions on the worker pool; none of these fails.

#include <optional>
#include <string>

#include "kestrix/core_types/tensor.hpp"

namespace kestrix {

// Largest magnitude, 0.0 for an empty tensor; NaN elements are ignored.
double tensor_max_abs(const ffi::Tensor& tensor);
// Mean of the elements for every element type, summed in 64-bit floats; 0.0 when empty.
double tensor_mean(const ffi::Tensor& tensor);
// Root mean square for every element type, summed in 64-bit floats; 0.0 when empty.
double tensor_rms(const ffi::Tensor& tensor);
// The first element widened to a 64-bit float, for a non-empty tensor readable in place.
std::optional<double> tensor_first_f64(const ffi::Tensor& tensor) noexcept;
// The first element as text ("-7", "0.1", "NaN", "inf"), or "[]".
std::string scalar_display(const ffi::Tensor& tensor);

}  // namespace kestrix
