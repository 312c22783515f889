/*
 * Parses semantic versions and version requirements, orders versions and decides whether a version
 * meets a requirement. Both parsers walk their text with a forward-only cursor and return the
 * first failure as a message. A requirement is split at commas into comparators; each is tested by
 * the rule for its operator, and a version must pass them all, plus a separate gate for
 * pre-releases. Matching and ordering share one pre-release comparison, while build metadata
 * counts in the ordering but not in matching.
 */
#include "kestrix/support/semver.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix/support/white_space.hpp"

namespace kestrix::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// What version identifiers are made of: [0-9A-Za-z-], whatever the process's locale.
bool is_ascii_alphanumeric_or_hyphen(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_wildcard(char c) {
  return c == '*' || c == 'x' || c == 'X';
}

std::string show_char(char c) {
  // Keeps bytes from 0x80 up from being negative where char is signed: 0xE9 is shown as '\xe9'.
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", byte);
}

constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPre = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";

// What may follow a patch number, in versions and requirements alike.
struct Suffixes {
  std::string pre;
  std::string build;
  std::string_view last = kPatch;  // what was read last, for an error about what follows
};

// A cursor over the text with the parse steps that versions and requirements share.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  // Has no bounds check: callers test done() first.
  char peek() const { return text_[pos_]; }
  bool eat(char c) {
    if (done() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (!done() && text::is_format_white_space(peek())) ++pos_;
  }

  // Leaves the cursor after the digits. Both checks wait for the end of the run, so a leading zero
  // is reported ahead of an overflow; a lone 0 is accepted.
  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    if (done()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(peek()))
      return std::unexpected(
          fmt::format("unexpected character {} while parsing {}", show_char(peek()), what));
    std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!done() && is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, as unsigned arithmetic wraps silently: after
      // 1844674407370955161 a 5 still fits and a 6 does not. The flag stays set, so a wrapped
      // value is never returned.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ - start > 1 && text_[start] == '0')
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    if (overflow) return std::unexpected(fmt::format("value of {} exceeds the largest 64-bit number", what));
    return value;
  }

  // Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
  std::expected<std::string, std::string> identifiers(std::string_view what,
                                                      bool numeric_leading_zero_allowed) {
    std::size_t start = pos_;
    while (true) {
      std::size_t segment = pos_;
      while (!done() && is_ascii_alphanumeric_or_hyphen(peek())) ++pos_;
      if (pos_ == segment) {
        // A separator, a space or the end of the text here means an empty segment, as in "1.0.0-"
        // or "1.0.0-a..b"; other characters are named in the message.
        if (!done() && peek() != '.' && peek() != '+' && !text::is_format_white_space(peek()) &&
            peek() != ',')
          return std::unexpected(fmt::format("unexpected character {} in {}", show_char(peek()), what));
        return std::unexpected(fmt::format("empty identifier segment in {}", what));
      }
      std::string_view id = text_.substr(segment, pos_ - segment);
      // Refuses "01" but not "0" or "01a". compare_numeric_text relies on this for pre-releases,
      // since it takes the longer text as the larger number.
      if (!numeric_leading_zero_allowed && id.size() > 1 && id[0] == '0' &&
          std::all_of(id.begin(), id.end(), is_digit))
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
      if (!eat('.')) break;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // An optional "-" with pre-release identifiers, then an optional "+" with build metadata.
  std::expected<Suffixes, std::string> suffixes() {
    Suffixes read;
    if (eat('-')) {
      auto pre = identifiers(kPre, false);
      if (!pre) return std::unexpected(pre.error());
      read.pre = std::move(*pre);
      read.last = kPre;
    }
    // Build metadata comes last: after '+' a hyphen is an ordinary identifier character, so
    // "1.0.0+a-b" has build "a-b" and no pre-release.
    if (eat('+')) {
      auto build = identifiers(kBuild, true);
      if (!build) return std::unexpected(build.error());
      read.build = std::move(*build);
      read.last = kBuild;
    }
    return read;
  }

  std::string unexpected_after(std::string_view what) const {
    return fmt::format("unexpected character {} after {}", show_char(peek()), what);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Splits on '.'; a text without dots is one part.
std::vector<std::string_view> split_dots(std::string_view s) {
  // The parts are views into the text of s and must not outlive it. Empty text gives one empty
  // part.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Orders digit strings of any length without converting them, so nothing overflows: "9" comes
// before "10" by length, and equal lengths compare as text. Neither may have leading zeros.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A part the comparator leaves out matches any number, so =1.2 accepts 1.2.9. The pre-release must
// be equal: 1.2.3-beta fails against both =1.2.3 and =1.2.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// The first differing number decides. When a part is left out, the whole range it covers counts as
// not greater: >1.2 refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_prerelease(v.pre, c.pre) > 0;
}

// Left-out parts work as in matches_greater: <1.2 accepts 1.1.9 and refuses 1.2.0.
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_prerelease(v.pre, c.pre) < 0;
}

// ~1.2.3 accepts 1.2.9 but not 1.3.0. A higher patch passes before pre-releases are compared, so
// 1.2.4-alpha passes here and is left to the gate in VersionReq::matches.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_prerelease(v.pre, c.pre) >= 0;
}

// The leftmost nonzero number must stay the same: ^1.2.3 accepts 1.9.0, ^0.2.3 accepts 0.2.9 but
// not 0.3.0, and ^0.0.3 refuses 0.0.4.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  std::uint64_t minor = *c.minor;
  // Without a patch, major 0 still pins the minor: ^0.2 refuses 0.3.0, while ^1.2 accepts 1.3.0.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // All three numbers are equal here, so ^1.2.3-beta accepts 1.2.3 and refuses 1.2.3-alpha.
  return compare_prerelease(v.pre, c.pre) >= 0;
}

// Parses one comma-free piece. Without an operator it means caret, so "1.2" acts as "^1.2", and a
// wildcard after the major turns that default into Op::Wildcard. An explicit operator is kept, and
// the wildcard part is simply left unset.
std::expected<Comparator, std::string> parse_comparator(std::string_view text) {
  Cursor in(text);
  Comparator c;
  bool default_op = false;
  if (in.eat('>')) {
    c.op = in.eat('=') ? Op::GreaterEq : Op::Greater;
  } else if (in.eat('<')) {
    c.op = in.eat('=') ? Op::LessEq : Op::Less;
  } else if (in.eat('=')) {
    c.op = Op::Exact;
  } else if (in.eat('~')) {
    c.op = Op::Tilde;
  } else if (in.eat('^')) {
    c.op = Op::Caret;
  } else {
    c.op = Op::Caret;
    default_op = true;
  }
  in.skip_spaces();
  if (!in.done() && is_wildcard(in.peek()) && default_op)
    return std::unexpected(fmt::format("wildcard req ({}) must be the only comparator", in.peek()));
  auto major = in.number(kMajor);
  if (!major) return std::unexpected(major.error());
  c.major = *major;

  bool wildcard = false;
  std::string_view last = kMajor;
  if (in.eat('.')) {
    last = kMinor;
    if (!in.done() && is_wildcard(in.peek())) {
      in.eat(in.peek());
      wildcard = true;
      if (default_op) c.op = Op::Wildcard;
    } else {
      auto minor = in.number(kMinor);
      if (!minor) return std::unexpected(minor.error());
      c.minor = *minor;
    }
    if (in.eat('.')) {
      last = kPatch;
      if (!in.done() && is_wildcard(in.peek())) {
        in.eat(in.peek());
        if (default_op) c.op = Op::Wildcard;
      } else if (wildcard) {
        // After a wildcard minor the patch can only be a wildcard too: "1.*.*" passes, "1.*.3"
        // does not.
        return std::unexpected("unexpected character after wildcard in version req");
      } else {
        auto patch = in.number(kPatch);
        if (!patch) return std::unexpected(patch.error());
        c.patch = *patch;
        auto suffixes = in.suffixes();
        if (!suffixes) return std::unexpected(suffixes.error());
        // Build metadata never takes part in matching; it is accepted and dropped.
        c.pre = std::move(suffixes->pre);
        last = suffixes->last;
      }
    }
  }
  in.skip_spaces();
  if (!in.done()) {
    // A digit after a gap, as in "1.2 3", suggests a forgotten comma.
    if (is_digit(in.peek()))
      return std::unexpected(fmt::format("expected comma after {}, found {}", last, show_char(in.peek())));
    return std::unexpected(in.unexpected_after(last));
  }
  return c;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && text::is_format_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_format_white_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// All three numbers are required, no spaces are skipped, and the whole text must be used up.
std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  Cursor in(text);
  Version v;
  auto major = in.number(kMajor);
  if (!major) return std::unexpected(major.error());
  if (!in.eat('.')) {
    // The end of the text is handled first because unexpected_after reads the current character.
    if (in.done()) return std::unexpected(fmt::format("unexpected end of input after {}", kMajor));
    return std::unexpected(in.unexpected_after(kMajor));
  }
  auto minor = in.number(kMinor);
  if (!minor) return std::unexpected(minor.error());
  if (!in.eat('.')) {
    if (in.done()) return std::unexpected(fmt::format("unexpected end of input after {}", kMinor));
    return std::unexpected(in.unexpected_after(kMinor));
  }
  auto patch = in.number(kPatch);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  auto suffixes = in.suffixes();
  if (!suffixes) return std::unexpected(suffixes.error());
  v.pre = std::move(suffixes->pre);
  v.build = std::move(suffixes->build);
  if (!in.done()) return std::unexpected(in.unexpected_after(suffixes->last));
  return v;
}

// Goes identifier by identifier. Numeric ones sort before the others, and if one list runs out the
// shorter comes first: alpha < alpha.1 < alpha.beta, and beta.2 < beta.11.
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
  // A release sorts after every pre-release of the same version.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  auto left = split_dots(a);
  auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool left_numeric = all_digits(left[i]);
    bool right_numeric = all_digits(right[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left_numeric && right_numeric) {
      order = compare_numeric_text(left[i], right[i]);
    } else if (left_numeric != right_numeric) {
      order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left[i].compare(right[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return left.size() <=> right.size();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // Empty sorts first here, the reverse of compare_prerelease: 1.0.0 comes before 1.0.0+a.
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  auto left = split_dots(a);
  auto right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool left_numeric = all_digits(left[i]);
    bool right_numeric = all_digits(right[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left_numeric && right_numeric) {
      // Build identifiers may carry leading zeros: compare values, then the longer spelling last
      // (0 < 00 < 1 < 01 < 2 < 10), so that distinct texts never compare equal.
      std::string_view lv = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size()));
      std::string_view rv = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size()));
      // In an all-zero identifier the search finds nothing, and the cut at its length leaves an
      // empty view, shorter than any nonzero number.
      order = compare_numeric_text(lv, rv);
      if (order == 0) order = left[i].size() <=> right[i].size();
    } else if (left_numeric != right_numeric) {
      order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left[i].compare(right[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return left.size() <=> right.size();
}

// Includes build metadata, so versions that differ only there are still ordered.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_prerelease(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

std::string to_string(const Version& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) text += "-" + v.pre;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard:
      return matches_exact(*this, v);
    case Op::Greater:
      return matches_greater(*this, v);
    case Op::GreaterEq:
      // Both rules are needed when parts are left out: >=1.2 gets 1.2.5 from the exact rule and
      // 1.3.0 from the greater one.
      return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less:
      return matches_less(*this, v);
    case Op::LessEq:
      return matches_exact(*this, v) || matches_less(*this, v);
    case Op::Tilde:
      return matches_tilde(*this, v);
    case Op::Caret:
      return matches_caret(*this, v);
  }
  return false;
}

// An empty list, which "*" parses to, accepts every release but no pre-release. A pre-release also
// needs a comparator with a pre-release of its own on the same three numbers: >=1.2.3-alpha
// accepts 1.2.3-beta and 1.3.0 but not 1.3.0-beta.
bool VersionReq::matches(const Version& v) const {
  for (const Comparator& c : comparators) {
    if (!c.matches(v)) return false;
  }
  if (v.pre.empty()) return true;
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    // An unset minor or patch never equals a number, so a partial comparator cannot admit a
    // pre-release.
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

std::expected<VersionReq, std::string> parse_requirement(std::string_view text) {
  std::string_view whole = trim_spaces(text);
  if (whole.empty()) return std::unexpected("empty string, expected a semver version");
  // A leading wildcard must be the whole requirement: "*, 1" and "*.1" are both refused.
  if (is_wildcard(whole.front())) {
    std::string_view rest = trim_spaces(whole.substr(1));
    if (rest.empty()) return VersionReq{};
    if (rest.front() == ',')
      return std::unexpected(fmt::format("wildcard req ({}) must be the only comparator", whole.front()));
    return std::unexpected("unexpected character after wildcard in version req");
  }
  VersionReq req;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = whole.find(',', start);
    // A trailing or doubled comma gives an empty piece, which parse_comparator refuses for lack of
    // a major number.
    std::string_view part = trim_spaces(
        whole.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto comparator = parse_comparator(part);
    if (!comparator) return std::unexpected(comparator.error());
    req.comparators.push_back(std::move(*comparator));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return req;
}

// The requirement is parsed first, so its error is returned when both texts are bad. False means
// that both parsed but the version does not match.
std::expected<bool, std::string> satisfies(std::string_view requirement, std::string_view version) {
  auto wanted = parse_requirement(requirement);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  auto parsed = parse_version(version);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return wanted->matches(*parsed);
}

}  // namespace kestrix::semver
