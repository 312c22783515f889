#pragma once

// The checks of what an action answers that know what the engine handed it.

#include <expected>

#include "kestrix/core_types/received.hpp"
#include "kestrix/ffi.h"
#include "owned_storage.hpp"

namespace kestrix::detail {

// Hands every buffer of an input to the module (hand_to_module), at any depth: the module's
// references to them are counted from here on. May throw std::bad_alloc.
void hand_input(ffi::Payload& input);

// validate_payload for an action's answer: whether it holds a buffer handed to the module
// (take_answer makes those the engine's once the answer is taken).
std::expected<bool, Refusal> validate_answer(const ffi::Payload& answer);

// Makes every holder of a buffer handed to the module that a taken answer holds the engine's again.
void take_answer(ffi::Payload& answer) noexcept;

// For an answer refused with nothing of it released: gives back once each part of the handed input's
// record (`handed`, as it was handed) that the answer holds, since the engine would lose it otherwise;
// nothing else of the answer, which is the module's. Only the record's own blocks are known after the
// call (what its lists held, the module may have changed): a tensor's shape and strides and one of
// the module's references to its buffer, a Data's bytes, each told by its start and its table (a
// block the module made at the same address has its own). The answer is read only through records
// that pass their checks, each list once; without memory for that, nothing is given back.
void release_handed_parts(const ffi::Payload& handed, const ffi::Payload& answer) noexcept;

}  // namespace kestrix::detail
