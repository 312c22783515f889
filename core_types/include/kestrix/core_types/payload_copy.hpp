#pragma once

// Copies of payloads (for taps, emission and variable lookups): a tensor-backed copy shares the
// byte buffer (its holder count raised), every other content is copied.

#include "kestrix/core_types/payload.hpp"

namespace kestrix {

Payload payload_copy(const ffi::Payload& payload);

}  // namespace kestrix
