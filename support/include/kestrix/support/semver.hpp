#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions (major.minor.patch with optional pre-release and build parts) and version
// requirements in the usual comparator syntax ("^1.2", ">=1.0, <2", "~1.4.0", "1.*", "*").
namespace kestrix::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when absent
  std::string build;  // dot-separated build identifiers, empty when absent

  bool operator==(const Version&) const = default;
};

// Strict parse: no leading "v", no white space, no leading zeros in numeric parts.
// The error is a one-line description of the fault.
std::expected<Version, std::string> parse_version(std::string_view text);

// Total order: major, minor, patch as numbers, then pre-release (a release is greater than
// any of its pre-releases), then build metadata (absent is least).
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b);
std::strong_ordering compare_build(std::string_view a, std::string_view b);
std::strong_ordering operator<=>(const Version& a, const Version& b);

std::string to_string(const Version& version);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator; a missing minor or patch means the requirement left it open ("1", "1.*").
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;

  bool matches(const Version& version) const;
};

// Comma-separated comparators, all of which must match. No comparators means "*".
struct VersionReq {
  std::vector<Comparator> comparators;

  // A version with a pre-release part matches only when some comparator names the same
  // major.minor.patch with a pre-release of its own, so "^1.2" never picks "1.3.0-rc.1".
  bool matches(const Version& version) const;
};

std::expected<VersionReq, std::string> parse_requirement(std::string_view text);

// Whether the version text satisfies the requirement text; a text that does not parse is the error.
std::expected<bool, std::string> satisfies(std::string_view requirement, std::string_view version);

}  // namespace kestrix::semver
