/*
 * Checks parsing, printing, ordering and requirement matching of semantic versions with tables of
 * texts and expected results. Parsing gives either a value or an error text, and the refusal
 * tables compare that text word for word, so rewording a message breaks them. The order and
 * matching tests get their versions through the same parser the first tests check, so a parser
 * failure shows up there as well.
 */
#include "kestrix/support/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::semver {
namespace {

// A text that does not parse fails the test without ending it, as a fatal assertion cannot be used
// in a function that returns a value. The caller goes on with a default version, so its later
// mismatches may only follow from this first failure.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(Version{});
}

TEST(SemverParse, AcceptsStrictVersions) {
  struct Case {
    std::string_view text;
    Version expected;
  };
  // The first hyphen starts the pre-release and later ones belong to it: "0.x-y.7" stays whole.
  // Build metadata may have leading zeros, as in "001". The last row is the largest number 64 bits
  // hold.
  const Case cases[] = {
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.2.3-alpha", {1, 2, 3, "alpha", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3-0.x-y.7", {1, 2, 3, "0.x-y.7", ""}},
      {"1.2.3+build.7", {1, 2, 3, "", "build.7"}},
      {"1.2.3+001", {1, 2, 3, "", "001"}},
      {"1.2.3-beta+exp.sha.5114f85", {1, 2, 3, "beta", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    // Must be fatal, since the next lines read the value. The streamed message is evaluated only
    // on failure, when there is an error to read.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // Printing gives back the very text parsed, so build metadata such as "001" has to be kept as
    // text, not as the number 1.
    EXPECT_EQ(to_string(*parsed), c.text);
  }
}

TEST(SemverParse, RefusesWithADescription) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A message names the part being read and what stopped it. Leading zeros are refused in a
  // numeric pre-release identifier ("-01") though not in build metadata. 18446744073709551616 is
  // one past the largest number accepted. A character outside ASCII is reported by its first byte,
  // written as an escape.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1", "unexpected end of input after major version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
      {"1.2.3+a+b", "unexpected character '+' after build metadata"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds the largest 64-bit number"},
      {"1.2.\xc3\xa9", "unexpected character '\\xc3' while parsing patch version number"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Build metadata takes part in this order, unlike in the standard's precedence. Its numbers
// compare by value, and equal values by their leading zeros: 0, 00, 1, 01, 2, 10, then words. A
// pre-release sorts below its release, and beta.2 below beta.11.
TEST(SemverOrder, FollowsPrecedenceIncludingBuildMetadata) {
  // Strictly increasing.
  const std::vector<std::string_view> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                 "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                 "1.0.0-rc.1",  "1.0.0",         "1.0.0+0",
                                                 "1.0.0+00",    "1.0.0+1",       "1.0.0+01",
                                                 "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                                                 "1.0.0+a.1",   "1.0.0+b",       "1.0.1",
                                                 "1.9.0",       "1.10.0",        "2.0.0",
                                                 "10.0.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      auto order = v(ordered[i]) <=> v(ordered[j]);
      // Compares each pair both ways, and each version with itself, against the order of the
      // indexes. A new entry must therefore stand at its exact place, and no two entries may be
      // equal.
      EXPECT_EQ(order, i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemverRequirement, MatchesLikeCargo) {
  struct Case {
    std::string_view req;
    std::string_view version;
    bool matches;
  };
  // A caret holds the leftmost nonzero part fixed: ^0.2.3 takes 0.2.9 but not 0.3.0. A part left
  // out stands for its whole range, so >1.2 refuses 1.2.9 and <=1.2 takes 1.2.99. Matching cannot
  // rest on the version order alone: 1.2.3-rc.1 sorts below 1.2.3 yet <1.2.3 refuses it, and
  // 1.2.3+build.5 sorts above 1.2.3 yet =1.2.3 takes it.
  const Case cases[] = {
      // Bare versions are caret requirements.
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.9.0", true},
      {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.2", false},
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.99.0", true},
      {"^1", "1.0.0", true},
      {"^1", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.7", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.9", true},
      // Exact and partial exact.
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false},
      {"=1", "1.7.0", true},
      // Comparisons.
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">=1.2.3", "1.2.3", true},
      {">=1.2", "1.2.0", true},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.99", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.99", true},
      {"<=1.2", "1.3.0", false},
      {"<=1.2.3", "1.2.3", true},
      // Tilde.
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2", "1.2.0", true},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      // Wildcards.
      {"*", "0.0.1", true},
      {"*", "99.0.0", true},
      {"1.*", "1.5.0", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.x", "1.3.0", false},
      {"1.X", "1.0.0", true},
      {">=1.*", "1.0.0", true},
      // Several comparators, all must match.
      {">=1.2, <2", "1.9.9", true},
      {">=1.2, <2", "2.0.0", false},
      {">= 1.2 , < 1.5", "1.4.0", true},
      {">=1.0.0,<1.2.0", "1.2.0", false},
      // Pre-releases match only a comparator naming the same version with a pre-release.
      {"^1.2", "1.3.0-rc.1", false},
      {"*", "1.0.0-alpha", false},
      {">=1.2.3-alpha", "1.2.3-beta", true},
      {">=1.2.3-alpha", "1.2.4-beta", false},
      {">=1.2.3-alpha", "1.2.4", true},
      {"^1.2.3-rc.1", "1.2.3-rc.2", true},
      {"^1.2.3-rc.1", "1.2.3", true},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
      {"<1.2.3", "1.2.3-rc.1", false},
      // Build metadata never takes part in matching.
      {"=1.2.3", "1.2.3+build.5", true},
      {"=1.2.3+other", "1.2.3", true},
  };
  for (const auto& c : cases) {
    auto req = parse_requirement(c.req);
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error();
    EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " against " << c.version;
  }
}

TEST(SemverRequirement, RefusesMalformedRequirements) {
  struct Case {
    std::string_view req;
    std::string_view error;
  };
  // A comma promises another comparator, so "1.2," fails at the end of input, and a blank does not
  // replace it, as "1.2 3" shows. A pre-release needs all three numbers before it. A lone wildcard
  // takes no operator and no company, on either side, while the table above accepts ">=1.*".
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"   ", "empty string, expected a semver version"},
      {"abc", "unexpected character 'a' while parsing major version number"},
      {">=", "unexpected end of input while parsing major version number"},
      {"1.2,", "unexpected end of input while parsing major version number"},
      {",1.2", "unexpected end of input while parsing major version number"},
      {"1.2 3", "expected comma after minor version number, found '3'"},
      {"*, >=1", "wildcard req (*) must be the only comparator"},
      {">=1, *", "wildcard req (*) must be the only comparator"},
      {"* 1", "unexpected character after wildcard in version req"},
      {"1.*.3", "unexpected character after wildcard in version req"},
      {">=*", "unexpected character '*' while parsing major version number"},
      {"1.2-rc", "unexpected character '-' after minor version number"},
      {"01.2", "invalid leading zero in major version number"},
      {"~>1.2", "unexpected character '>' while parsing major version number"},
      {"1.2.3 - 2.0.0", "unexpected character '-' after patch version number"},
  };
  for (const auto& c : cases) {
    auto req = parse_requirement(c.req);
    // Fatal because a requirement that parsed has no error to compare on the next line.
    ASSERT_FALSE(req.has_value()) << c.req;
    EXPECT_EQ(req.error(), c.error) << c.req;
  }
}

}  // namespace
}  // namespace kestrix::semver
