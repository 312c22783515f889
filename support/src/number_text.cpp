#include "kestrix/support/number_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrix::text {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view text, std::size_t i) noexcept {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

// Strips one leading sign; true when it was "-".
bool take_sign(std::string_view& text) noexcept {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a decimal form (digits, optional fraction, optional exponent; already checked) is at
// least 1. from_chars hands back no value for a form beyond the double range, and whether that is
// infinity or zero depends on this alone.
bool at_least_one(std::string_view text) noexcept {
  const std::size_t exponent_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponent_at);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead = mantissa.find_first_of("123456789");
  if (lead == std::string_view::npos) return false;  // zero
  // The power of ten of the leading digit, before the exponent.
  std::int64_t power =
      lead < point ? static_cast<std::int64_t>(point - lead - 1) : -static_cast<std::int64_t>(lead - point);
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = take_sign(digits);
    // Any exponent beyond a billion decides the matter alone.
    constexpr std::int64_t kCap = 1'000'000'000;
    std::int64_t exponent = 0;
    for (char c : digits) exponent = std::min(kCap, exponent * 10 + (c - '0'));
    power += negative ? -exponent : exponent;
  }
  return power >= 0;
}

// The text of NaN and the infinities, or nothing for a finite value.
template <class T>
std::optional<std::string> special_float_text(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

template <class T>
std::string shortest_digits_text(T value) {
  if (auto special = special_float_text(value)) return *special;
  // The shortest digits that read back as the same value of this width ("d.ddde+XX"),
  // then written out positionally with no exponent.
  char scientific[64];
  const auto result =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(result.ptr - scientific));
  const std::size_t e = text.find('e');
  std::string digits;
  std::string out;
  for (char c : text.substr(0, e)) {
    if (c == '-') out.push_back('-');
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long length = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> read_integer(std::string_view text) noexcept {
  const bool negative = take_sign(text);
  if (text.empty() || skip_digits(text, 0) != text.size()) return std::nullopt;
  // The magnitude is read unsigned, which also covers the most negative value.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> read_float(std::string_view text) noexcept {
  const bool negative = take_sign(text);
  const auto signed_value = [negative](double value) { return negative ? -value : value; };
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity"))
    return signed_value(std::numeric_limits<double>::infinity());
  if (equals_ignoring_case(text, "nan")) return signed_value(std::numeric_limits<double>::quiet_NaN());

  std::size_t i = skip_digits(text, 0);
  std::size_t mantissa_digits = i;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_start = i + 1;
    i = skip_digits(text, fraction_start);
    mantissa_digits += i - fraction_start;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    i = skip_digits(text, i);
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = at_least_one(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return signed_value(value);
}

std::string float_text_fixed(double value) {
  if (auto special = special_float_text(value)) return *special;
  // At most 309 integer digits or 324 fraction digits, with a sign: the text always fits.
  std::array<char, 400> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string float_text_shortest_digits(float value) {
  return shortest_digits_text(value);
}

std::string float_text_shortest_digits(double value) {
  return shortest_digits_text(value);
}

}  // namespace kestrix::text
