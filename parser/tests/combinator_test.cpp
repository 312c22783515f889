/*
 * These tests fix how the parser's combinators combine results: which failure wins, which position
 * a rule returns after a failed attempt, and which failures remain as candidates after a success.
 * Small character and text rules serve as building blocks, each run on its own short Input.
 * Further tests cover the set of expected tokens, decoding and position counting, and errors
 * recorded during abandoned attempts. The last test compares the hand-written spacing rule with
 * its generic counterpart on generated texts.
 */
#include "combinator.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lexical.hpp"
#include "test_support.hpp"

namespace kestrix::parser {
namespace {

// The character is captured by value because the rule outlives this call.
auto char_rule(char32_t c) {
  return [c](Input& in, std::size_t pos) { return character(in, pos, c); };
}

// Only the view is captured, so the text must outlive the rule; the callers pass literals.
auto text_rule(std::u32string_view text) {
  return [text](Input& in, std::size_t pos) { return text_token(in, pos, text); };
}

using testing::error_text;

Failure error_at(std::size_t pos, std::initializer_list<char32_t> expected) {
  Failure e;
  e.position = pos;
  for (char32_t c : expected) e.expect(c);
  return e;
}

// The expected tokens are read through the conversion to a ParseError, so these checks cover that
// step as well.
std::vector<Token> expected_tokens(const Input& in, const Failure& failure) {
  return in.to_parse_error(failure).expected.tokens();
}

TEST(FailureMerge, FurtherWinsAndEqualPositionsUniteWithLaterFields) {
  Input in("abc(efgh");
  Failure a = error_at(3, {'a'});
  Failure b = error_at(5, {'b'});
  // Both argument orders are tried, since the further position must win regardless of order.
  EXPECT_EQ(merge_failures(a, b).position, 5u);
  EXPECT_EQ(merge_failures(b, a).position, 5u);
  EXPECT_EQ(expected_tokens(in, merge_failures(b, a)), (std::vector<Token>{U'b'}));

  // The word's failure ranks at the end of its span, 3, and so ties with the character's failure.
  // The order of the arguments then decides the span and the found token, while the expected
  // tokens are united either way.
  Failure keyword = word_mismatch({1, 3});
  Failure at_char = error_at(3, {'='});
  Failure merged = merge_failures(at_char, keyword);
  EXPECT_EQ(in.span_of(merged), (Span{1, 3}));  // the later one gives span and found token
  EXPECT_EQ(in.found_by(merged), Token{});
  EXPECT_EQ(expected_tokens(in, merged), (std::vector<Token>{U'='}));
  merged = merge_failures(keyword, at_char);
  EXPECT_EQ(in.span_of(merged), (Span{3, 4}));
  EXPECT_EQ(in.found_by(merged), Token{U'('});
  EXPECT_EQ(expected_tokens(in, merged), (std::vector<Token>{U'='}));
}

TEST(FailureMerge, CustomMessagesSurviveConversion) {
  Input in("pack/if");
  Failure custom = in.custom_failure({5, 7}, "'if' is a reserved keyword");
  ParseError error = in.to_parse_error(custom);
  EXPECT_EQ(error.reason, ParseErrorReason::custom("'if' is a reserved keyword"));
  EXPECT_EQ(error.span, (Span{5, 7}));
  // A custom failure ranks by the end of its span, here 7, not by its start at 5.
  EXPECT_EQ(error.position, 7u);
  EXPECT_TRUE(error.expected.empty());
  EXPECT_EQ(error.found, Token{});
  EXPECT_EQ(format_parse_error(error), "'if' is a reserved keyword");
}

TEST(ExpectedSet, HoldsAsciiEndAndOtherCharacters) {
  ExpectedSet set;
  EXPECT_TRUE(set.empty());
  set.add_char(U'z');
  set.add_char(U'#');
  set.add_end();
  set.add_char(U'é');
  set.add_char(U'#');
  // Five additions leave four entries, because '#' was added twice.
  EXPECT_EQ(set.size(), 4u);
  // ASCII characters come first in code order, whatever the order of adding, then other
  // characters, with the end of input last.
  EXPECT_EQ(set.tokens(), (std::vector<Token>{U'#', U'z', U'é', std::nullopt}));
  ExpectedSet other;
  // The lowest and highest ASCII codes check both edges of the range.
  other.add_char(U'\x7f');
  other.add_char(U'\0');
  set.merge(other);
  EXPECT_TRUE(set.contains(U'\x7f'));
  EXPECT_TRUE(set.contains(U'\0'));
  EXPECT_FALSE(set.contains(U'y'));
}

TEST(Combinators, ChoiceTakesFirstSuccessAndDropsEarlierFailures) {
  Input in("ab");
  auto ab = [](Input& i, std::size_t p) { return text_token(i, p, U"ab"); };
  auto result = choice<Unit>(in, 0, text_rule(U"ax"), ab);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pos, 2u);
  EXPECT_FALSE(result->alt);  // "ax" failed further (at 1) but is dropped
}

TEST(Combinators, ChoiceRanksAllFailures) {
  Input in("ac");
  auto result = choice<Unit>(in, 0, text_rule(U"ab"), char_rule('x'), text_rule(U"ad"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().position, 1u);
  // Both two-character texts match 'a' and fail at 1, so their expectations unite; 'x' failed at 0
  // and is dropped.
  EXPECT_EQ(expected_tokens(in, result.error()), (std::vector<Token>{U'b', U'd'}));
  EXPECT_EQ(error_text(in, result.error()), "unexpected character 'c', expected one of 'b', 'd'");
}

TEST(Combinators, OptionalKeepsFailureAsCandidate) {
  Input in("ay");
  auto result = optional(in, 0, text_rule(U"ax"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->value);
  EXPECT_EQ(result->pos, 0u);
  ASSERT_TRUE(result->alt);
  // The position returned is still 0, but the candidate remembers that the attempt got as far as
  // 1.
  EXPECT_EQ(result->alt->position, 1u);
}

TEST(Combinators, RepeatGivesBackTheFailedAttempt) {
  Input in("ababac");
  std::size_t items = 0;
  auto result = repeat(in, 0, 0, text_rule(U"ab"), [&](Unit) { ++items; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, 2u);
  EXPECT_EQ(items, 2u);
  // The third attempt starts at 4, matches 'a' and fails on 'c' at 5. Its 'a' is given back, while
  // its failure stays as the candidate.
  EXPECT_EQ(result->pos, 4u);
  ASSERT_TRUE(result->alt);
  EXPECT_EQ(error_text(in, *result->alt), "unexpected character 'c', expected 'b'");

  auto too_few = repeat(in, 0, 3, text_rule(U"ab"), [](Unit) {});
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().position, 5u);
}

TEST(Combinators, RepeatStopsOnItemsThatConsumeNothing) {
  Input in("xyz");
  std::size_t items = 0;
  // On "xyz" spacing succeeds without moving, so repeating it until it failed would never end. The
  // repetition must stop after that one item.
  auto result = repeat(in, 0, 0, spacing, [&](Unit) { ++items; });
  ASSERT_TRUE(result);
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(result->pos, 0u);
}

TEST(Combinators, SeparatedListsWithTrailingSeparator) {
  auto item = char_rule('a');
  auto sep = char_rule(',');
  struct Case {
    const char* text;
    bool trailing;
    std::size_t count;
    std::size_t end;
  };
  // The same text "a,a,)" ends at 3 or 4, depending on whether the last comma may belong to the
  // list. A separator never opens a list, and of two commas in a row at most the first is taken.
  for (const Case& c : {Case{"a,a,a)", false, 3, 5}, Case{"a,a,)", false, 2, 3}, Case{"a,a,)", true, 2, 4},
                        Case{",a", true, 0, 0}, Case{")", false, 0, 0}, Case{"a,,a", true, 1, 2}}) {
    Input in(c.text);
    std::size_t items = 0;
    auto result = separated(in, 0, 0, c.trailing, item, sep, [&](Unit) { ++items; });
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->value, c.count) << c.text;
    EXPECT_EQ(items, c.count) << c.text;
    EXPECT_EQ(result->pos, c.end) << c.text;
    EXPECT_TRUE(result->alt) << c.text;
  }
  Input empty(")");
  // With a minimum of one, an empty list is a failure.
  EXPECT_FALSE(separated(empty, 0, 1, false, item, sep, [](Unit) {}));
}

TEST(Combinators, SequenceRanksFailureAfterCandidates) {
  // "a" then optional "bc" then "d": at "abx" the optional part fails at 2 expecting 'c', and "d" fails at
  // 1; the optional part's candidate is further and wins.
  Input in("abx");
  Sequence seq(0);
  ASSERT_TRUE(seq.take(character(in, 0, 'a')));
  ASSERT_TRUE(seq.take(optional(in, seq.pos(), text_rule(U"bc"))));
  EXPECT_FALSE(seq.take(character(in, seq.pos(), 'd')));
  Failure error = seq.fail<Unit>().error();
  EXPECT_EQ(error.position, 2u);
  EXPECT_EQ(error_text(in, error), "unexpected character 'x', expected 'c'");
}

TEST(Combinators, RecordedErrorsOfAbandonedAttemptsAreDropped) {
  Input in("ab");
  auto records_then_fails = [](Input& i, std::size_t p) {
    // The error is recorded before the rule fails, so choice and optional must remove it when they
    // abandon the attempt.
    i.record(i.custom_failure({p, p + 1}, "recorded"));
    return character(i, p, 'x');
  };
  auto records_and_succeeds = [](Input& i, std::size_t p) {
    i.record(i.custom_failure({p, p + 1}, "kept"));
    return character(i, p, 'a');
  };
  ASSERT_TRUE(choice<Unit>(in, 0, records_then_fails, records_and_succeeds));
  ASSERT_EQ(in.recorded().size(), 1u);
  EXPECT_EQ(error_text(in, in.recorded()[0]), "kept");
  ASSERT_TRUE(optional(in, 1, records_then_fails));
  EXPECT_EQ(in.recorded().size(), 1u);
}

TEST(Combinators, PositionsCountCharacters) {
  Input in("é€x");
  // The text takes six bytes in UTF-8 but counts as three characters.
  EXPECT_EQ(in.size(), 3u);
  auto result = character(in, 2, 'y');
  ASSERT_FALSE(result);
  EXPECT_EQ(in.span_of(result.error()), (Span{2, 3}));
  auto end = character(in, 3, 'y');
  // At the end of the input there is no character to cover, so the span is empty.
  EXPECT_EQ(in.span_of(end.error()), (Span{3, 3}));
  EXPECT_EQ(in.text(0, 2), "é€");
}

TEST(Combinators, InvalidUtf8BecomesReplacementCharacters) {
  // The byte ff is never valid in UTF-8, and c3 opens a sequence that the text cuts off, so each
  // gives one replacement character.
  Input in(std::string_view("a\xff\xc3", 3));
  EXPECT_EQ(in.chars(), std::u32string_view(U"a\uFFFD\uFFFD"));
  // Each byte of a cut-off sequence is a character of its own, so positions after it count bytes
  // there (the rule utf8::decode_replacing_each_byte names).
  Input cut("\xe2\x82z");
  EXPECT_EQ(cut.chars(), std::u32string_view(U"\uFFFD\uFFFDz"));
}

TEST(Combinators, ParseEntireRequiresTheEnd) {
  Input in("ab");
  // The rule itself succeeds on 'a'; the failure comes from the unread 'b'.
  auto result = parse_entire<Unit>(in, char_rule('a'));
  ASSERT_FALSE(result);
  EXPECT_EQ(format_parse_error(result.error()), "unexpected character 'b', expected end of input");
}

// spacing is written out by hand for speed; it must equal the generic repetition of padding_item.
TEST(Combinators, HandWrittenSpacingEqualsGenericRepetition) {
  const std::u32string alphabet = U" \t\n\r#/ax\u2028\u00a0\u000c";
  // The fixed seed produces the same texts on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::u32string text;
    // Lengths run from 0 to 11, so empty texts are covered too.
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) text.push_back(alphabet[random() % alphabet.size()]);
    Input in(text);
    auto fast = spacing(in, 0);
    auto generic = repeat(in, 0, 0, padding_item, [](Unit) {});
    ASSERT_TRUE(fast);
    ASSERT_TRUE(generic);
    EXPECT_EQ(fast->pos, generic->pos);
    ASSERT_TRUE(fast->alt);
    ASSERT_TRUE(generic->alt);
    // Equal end positions are not enough: the candidates must agree as well, or error messages
    // would depend on which form was used.
    EXPECT_EQ(fast->alt->position, generic->alt->position);
    EXPECT_EQ(in.to_parse_error(*fast->alt), in.to_parse_error(*generic->alt));
  }
}

}  // namespace
}  // namespace kestrix::parser
