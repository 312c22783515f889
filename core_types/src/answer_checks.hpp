#pragma once

// The checks of what an action answers that know what the engine handed it.

#include <expected>

#include "kestrix/core_types/received.hpp"
#include "kestrix/ffi.h"
#include "owned_storage.hpp"

namespace kestrix::detail {

// validate_payload for an action's answer, where `engine` names the references the engine holds
// itself to the buffer of the input it handed the action.
std::expected<void, Refusal> validate_answer(const ffi::Payload& answer, const EngineReferences& engine);

// For an answer refused with nothing of it released: gives back once each part of the handed input's
// record (`handed`, as it was handed) that the answer holds, since the engine would lose it otherwise;
// nothing else of the answer, which is the module's. Only the record's own blocks are known after the
// call (what its lists held, the module may have changed): a tensor's shape and strides and one
// reference to its buffer (where the module holds one, beside the engine's `engine`), a Data's bytes.
// The answer is read only through records that pass their checks, each list once; without memory
// for that, nothing is given back.
void release_handed_parts(const ffi::Payload& handed, const ffi::Payload& answer,
                          const EngineReferences& engine) noexcept;

}  // namespace kestrix::detail
