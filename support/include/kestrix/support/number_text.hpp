#pragma once

// Reading numbers written as decimal text: arguments, inputs and condition operands. The whole text
// must be the number; white space is the caller's to trim (white_space.hpp).

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrix::text {

// An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> read_integer(std::string_view text) noexcept;

// An optional "+" or "-", then digits with an optional fraction (one side of the point may be
// empty, not both) and an optional exponent ("e" or "E", optional sign, digits); or "inf",
// "infinity" or "nan" in any letter case. No hexadecimal form, no digit separators. The value is
// the correctly rounded double: too large gives infinity, too small zero.
std::optional<double> read_float(std::string_view text) noexcept;

}  // namespace kestrix::text
