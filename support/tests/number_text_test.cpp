#include "kestrix/support/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrix::text {
namespace {

TEST(NumberText, Integers) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-12", -12},
      {"000123", 123},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},  // white space is the caller's to trim
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_integer(c.text), c.value);
  }
}

TEST(NumberText, FloatsInTheirDecimalForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},
      {"-1.5e2", -150},
      {"+7", 7},
      {".5", 0.5},
      {"5.", 5},
      {"5.e1", 50},
      {"1E+3", 1000},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"179769313486231570" + std::string(291, '0') + ".0", 1.7976931348623157e308},
      {"9007199254740993.0", 9007199254740992.0},  // halfway between two doubles goes to even
      // Beyond the range of a double: infinity or zero by the size of the number, not by the sign
      // of its exponent.
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"1" + std::string(400, '0') + ".0", kInf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1" + std::string(400, '0') + "e-10", kInf},
      {"0." + std::string(400, '0') + "1e10", 0.0},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0},
      {"0e99999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1.5.2", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> value = read_float(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!value) continue;
    EXPECT_EQ(*value, *c.value);
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.value));
  }
  for (std::string_view text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(text);
    const std::optional<double> value = read_float(text);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
  }
}

}  // namespace
}  // namespace kestrix::text
