#pragma once

// The display text of a payload: what an action receives when a call argument names a
// variable, and what a payload is shown as.

#include <string>

#include "kestrix/ffi.h"

namespace kestrix {

// Read through WithArgs layers. Data and Arg: the bytes as UTF-8 (each invalid sequence becomes
// U+FFFD); Scalar: its first element; Tensor: "<Tensor shape=[2, 3]>"; Image:
// "<Image {width}x{height}, {colour space}, {dtype}>"; Audio:
// "<Audio {channels}ch, {rate}Hz, {seconds:.2f}s, {dtype}>"; anything else "<Payload>".
std::string payload_text(const ffi::Payload& payload);

}  // namespace kestrix
