#pragma once

// The checks of what an action answers that know what the engine handed it.

#include <expected>

#include "kestrix/core_types/received.hpp"
#include "kestrix/ffi.h"
#include "owned_storage.hpp"

namespace kestrix::detail {

// validate_payload for an action's answer, which is taken once it passes: every holder it holds of
// a buffer handed to the module (Payload::hand_to_module) is the engine's again, told as the check
// meets it. May throw std::bad_alloc, with the answer as it was.
std::expected<void, Refusal> take_answer(ffi::Payload& answer);

// For an answer refused with nothing of it released: gives back once each part of the handed input's
// record (`handed`, as it was handed) that the answer holds, since the engine would lose it otherwise;
// nothing else of the answer, which is the module's. Only the record's own blocks are known after the
// call (what its lists held, the module may have changed): a tensor's shape and strides and one of
// the module's references to its buffer, a Data's bytes, each told by its start and its table (a
// block the module made at the same address has its own). The answer is read only through records
// that pass their checks, each list once; without memory for that, nothing is given back.
void release_handed_parts(const ffi::Payload& handed, const ffi::Payload& answer) noexcept;

}  // namespace kestrix::detail
