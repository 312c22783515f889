// An error deep inside nested blocks is reported where it is, and nesting past the bound is refused
// where the level past it begins.

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>

#include "dev_zero_substitutes.hpp"
#include "grammar_test_support.hpp"
#include "nesting.hpp"

namespace kestrix::parser::testing {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kDepth = 20'000;
#else
constexpr int kDepth = 100'000;
#endif

std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeepNesting, DeepErrorIsReportedWhereItIs) {
  const std::string text = repeated("if(1==1){", kDepth / 10) + "a >>" + repeated("}", kDepth / 10);
  EXPECT_EQ(error_view(text), (ErrorView{"unexpected character '}', expected one of '#', '$', '/'",
                                         text.size() - kDepth / 10, text.size() - kDepth / 10 + 1}));
}

// One kind of nesting: `prefix`, `depth` times `opening`, `inner`, `depth` times `closing`, `suffix`.
struct Nesting {
  const char* name;
  std::string_view prefix;
  std::string_view opening;
  std::string_view inner;
  std::string_view closing;
  std::string_view suffix;

  std::string text(std::size_t depth) const {
    const int times = static_cast<int>(depth);
    return std::string(prefix) + repeated(opening, times) + std::string(inner) + repeated(closing, times) +
           std::string(suffix);
  }
  std::string text(std::size_t depth, std::string_view other_inner) const {
    Nesting other = *this;
    other.inner = other_inner;
    return other.text(depth);
  }
};

const Nesting kNestings[] = {
    {"if blocks", "", "if(1==1){", "a", "}", ""},
    {"each blocks", "", "each($v){", "$v >> a", "}", ""},
    {"route arms of one flow", "", "route{$x==1=>", "a", "}", ""},
    {"route else blocks", "", "route{else=>{", "a", "}}", ""},
    {"Composite lists", "accept ", "Composite[", "Tensor", "]", " $x"},
};

TEST(NestingBound, TheDeepestLevelAcceptedParses) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer makes each of the 100000 levels far slower; no thread meets here";
#endif
  for (const Nesting& nesting : kNestings) {
    SCOPED_TRACE(nesting.name);
    EXPECT_TRUE(parse_pipeline(nesting.text(kMaxNestingDepth)).has_value());
  }
}

TEST(NestingBound, ALevelPastItIsRefusedWhereItBegins) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer makes each of the 100000 levels far slower; no thread meets here";
#endif
  for (const Nesting& nesting : kNestings) {
    SCOPED_TRACE(nesting.name);
    const std::string text = nesting.text(kMaxNestingDepth + 1);
    const std::size_t start = nesting.prefix.size() + nesting.opening.size() * (kMaxNestingDepth + 1);
    auto result = parse_pipeline(text);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(view(result.error().back()),
              (ErrorView{"nesting deeper than 100000 levels", start, start + 1}));
  }
  // Nothing begins inside the innermost block or list: there is no level past the bound.
  EXPECT_TRUE(parse_pipeline(kNestings[0].text(kMaxNestingDepth + 1, "")).has_value());
  EXPECT_TRUE(parse_pipeline(kNestings[4].text(kMaxNestingDepth + 1, "")).has_value());
}

// The guard extends the main thread's stack as the parse goes deeper, and waits on nothing there:
// whatever stands in place of /dev/zero (nothing, an empty file, a named pipe no process writes to,
// a terminal that sends nothing), a nesting 100000 deep (20000 under ThreadSanitizer) parses on the
// main thread. Each substitute is put in place in a child of its own, whose time limit only catches
// a parse that waits.
TEST(NestingBound, TheDeepestLevelParsesOnTheMainThreadWhateverStandsInPlaceOfDevZero) {
  const std::string text = kNestings[0].text(kDepth);
  const auto outcomes = kestrix::testing::walk_with_each_dev_zero(
      [&text] {
        try {
          return std::string(parse_pipeline(text).has_value() ? "parsed" : "refused");
        } catch (const std::bad_alloc&) {
          return std::string("out of memory");
        }
      },
      "parsed", std::chrono::seconds(300));
  EXPECT_EQ(outcomes.unexpected, "");
  if (!outcomes.skipped.empty()) GTEST_SKIP() << outcomes.skipped;
}

}  // namespace
}  // namespace kestrix::parser::testing
