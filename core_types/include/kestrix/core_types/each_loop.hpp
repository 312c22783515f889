#pragma once

// The data side of an 'each' loop: the axis a payload is iterated along, the element at one
// index (a view that shares the input's buffer), and the restacking of the iteration
// results into one payload of the input's variant.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kestrix/core_types/payload.hpp"

namespace kestrix {

struct IterationAxis {
  std::uint64_t axis = 0;
  std::uint64_t count = 0;  // the size of that axis; may be 0
};

// All three look through the input's WithArgs layers first.
std::expected<IterationAxis, std::string> iteration_axis(const ffi::Payload& input);
// Safe to call from many threads at once over the same input.
std::expected<Payload, std::string> iterate_payload(const ffi::Payload& input, std::uint64_t index);
// The same element, borrowing from the input (see tensor_select_borrowed): it must not outlive
// the input, and payload_make_owned makes it (or anything built from it) its own before it is
// handed to an action module.
std::expected<Payload, std::string> iterate_payload_borrowed(const ffi::Payload& input, std::uint64_t index);
// A stand-in for the input on one thread of a loop: the same view, its buffer lent (see
// lend_buffer) and its shape and strides borrowed, so that the elements this thread borrows and
// hands over touch only the stand-in's own count. It must not outlive the input, and nothing
// borrowed from it may outlive it.
Payload iteration_source(const ffi::Payload& input);
// The results in index order; input and results stay with the caller.
std::expected<Payload, std::string> restack_payload(const ffi::Payload& input,
                                                    std::span<const Payload> results);
std::expected<Payload, std::string> restack_payload(const ffi::Payload& input,
                                                    std::span<const ffi::Payload> results);

}  // namespace kestrix
