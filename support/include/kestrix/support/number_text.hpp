#pragma once

// Numbers as decimal text. Reading: arguments, inputs and condition operands; the whole text must be
// the number, and white space is the caller's to trim (white_space.hpp). Writing: floats handed to
// actions as argument texts, and the element of a scalar.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::text {

// An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> read_integer(std::string_view text) noexcept;

// An optional "+" or "-", then digits with an optional fraction (one side of the point may be
// empty, not both) and an optional exponent ("e" or "E", optional sign, digits); or "inf",
// "infinity" or "nan" in any letter case. No hexadecimal form, no digit separators. The value is
// the correctly rounded double: too large gives infinity, too small zero.
std::optional<double> read_float(std::string_view text) noexcept;

// Floats written in plain positional notation, never with an exponent, so that read_float gives
// the same value back: no fraction for a whole value (2.0 gives "2"), "-0" for negative zero, and
// "NaN", "inf" and "-inf" for the special values. Two rules choose the digits. They differ only
// where the digits end before the units place, and both are relied on:
//
// - float_text_fixed: the fewest characters, and of those the text nearest to the value, so a large
//   value shows its exact integer: 1e23 gives "99999999999999991611392". Python floats and the
//   pipeline's float literals become argument texts so.
// - float_text_shortest_digits: the fewest significant digits that read back as the same value of
//   the given width (a float as a 32-bit value, so 0.1f gives "0.1"), then zeros up to the units
//   place: 1e23 gives "100000000000000000000000", and 1e20f a 1 and twenty zeros. The element of a
//   Scalar is written so.
std::string float_text_fixed(double value);
std::string float_text_shortest_digits(float value);
std::string float_text_shortest_digits(double value);

}  // namespace kestrix::text
