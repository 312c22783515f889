/*
 * Checks the conversions between numbers and their decimal text in both directions. Each test
 * walks a table of cases; in the reading tests an empty optional marks text that must be refused
 * as a whole, not read up to its first bad character. The writing test also feeds what the two
 * writers give back into read_float, so a change to the reader can fail it as well.
 */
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
  // The limits are tested from both sides: one past either end must give nothing, not wrap or
  // clamp. The lowest value has a magnitude one greater than kMax, so a reader that builds a
  // positive int64 and negates it at the end would fail on it.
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
    // Owns its text, unlike the integer cases: some texts are joined from runs of zeros, and a
    // view of such a temporary would dangle once the table is built.
    std::string text;
    std::optional<double> value;
  };
  // The long texts play digits against exponent: 1 with 400 zeros and e-10 is 1e390, still
  // infinity, while 400 zeros after the point, then 1e10, is 1e-391, still zero.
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
    // An ASSERT, since the dereferences below need both sides to hold a value.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!value) continue;
    EXPECT_EQ(*value, *c.value);
    // -0.0 compares equal to 0.0, so only the sign bit tells the "-0" case from "0".
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.value));
  }
  // NaN is unequal even to itself, so these texts cannot sit in the table above.
  for (std::string_view text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(text);
    const std::optional<double> value = read_float(text);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
  }
}

// Neither writer may use an exponent: 1e21 and 5e-324 are expected with all their zeros.
TEST(NumberText, FloatsWrittenOutByEitherRule) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    std::string fixed;
    std::string shortest_digits;  // empty: the same as fixed
  };
  const Case cases[] = {
      {2.0, "2", ""},
      {0.5, "0.5", ""},
      {-0.1, "-0.1", ""},
      {-0.0, "-0", ""},
      {1e-7, "0.0000001", ""},
      {1.0 / 3, "0.3333333333333333", ""},
      {1e21, "1000000000000000000000", ""},
      {5e-324, "0." + std::string(323, '0') + "5", ""},
      {kNaN, "NaN", ""},
      {-kNaN, "NaN", ""},
      {kInf, "inf", ""},
      {-kInf, "-inf", ""},
      // Where the digits end before the units place the rules part: the nearest text against
      // the shortest digits padded with zeros.
      {1e23, "99999999999999991611392", "100000000000000000000000"},
      {-1e23, "-99999999999999991611392", "-100000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed);
    EXPECT_EQ(float_text_fixed(c.value), c.fixed);
    EXPECT_EQ(float_text_shortest_digits(c.value), c.shortest_digits.empty() ? c.fixed : c.shortest_digits);
    // A NaN read back would never compare equal to the value written.
    if (std::isnan(c.value)) continue;
    EXPECT_EQ(read_float(float_text_fixed(c.value)), c.value);
    EXPECT_EQ(read_float(float_text_shortest_digits(c.value)), c.value);
  }
  // A float keeps its own width: its shortest digits, not those of the double it widens to.
  EXPECT_EQ(float_text_shortest_digits(0.1f), "0.1");
  // The fixed rule shows the double that 0.1f widens to, hence the extra digits.
  EXPECT_EQ(float_text_fixed(0.1f), "0.10000000149011612");
  // Widened to a double, 1e20f is 100000002004087734272, so plain zeros here show that the float's
  // own digits were used.
  EXPECT_EQ(float_text_shortest_digits(1e20f), "1" + std::string(20, '0'));
  EXPECT_EQ(float_text_shortest_digits(-1.25e-3f), "-0.00125");
}

}  // namespace
}  // namespace kestrix::text
