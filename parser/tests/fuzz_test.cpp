// Random and mutated texts through every value rule: nothing crashes, and every error lies inside the text.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix/support/utf8.hpp"
#include "lexical.hpp"
#include "test_support.hpp"
#include "values.hpp"

namespace kestrix::parser {
namespace {

// Spans count characters, not bytes, so chars is the decoded text. The start may equal
// chars.size() when a parse fails at the end of the text; only an error that names a found
// character must start on a real one.
void check_error(const ParseError& error, const std::u32string& chars) {
  testing::expect_span_inside(error, chars.size());
  EXPECT_FALSE(format_parse_error(error).empty());
  if (error.reason.kind == ParseErrorReason::Kind::Unexpected && error.found) {
    // A found character is the one the span covers.
    ASSERT_LT(error.span.start, chars.size());
    EXPECT_EQ(*error.found, chars[error.span.start]);
  }
}

// A random text may parse or fail; only a failure has something to verify, so successes pass
// unseen.
template <class T>
void check(const std::expected<T, ParseError>& result, const std::u32string& chars) {
  if (!result) check_error(result.error(), chars);
}

void run_all_rules(const std::string& text) {
  // Error positions are compared with this decoding, so it must give the same number of characters
  // as Input does, invalid bytes included.
  const std::u32string chars = utf8::decode_replacing_each_byte(text);
  check(parse_value_text(text), chars);
  check(parse_condition_text(text), chars);
  check(parse_var_ref_text(text), chars);
  check(parse_action_call_text(text), chars);
  Input in(text);
  // The step grows with the length, so at most eight positions are tried: 39 characters give step
  // 5 and positions 0, 5, up to 35, while an empty text still gets position 0.
  for (std::size_t pos = 0; pos <= in.size(); pos += 1 + in.size() / 8) {
    // Every rule at an inner position: candidates and failures stay inside the text too.
    auto spaced = spacing(in, pos);
    // Having nothing to skip is still a success for spacing, so it must succeed at any position.
    // The check is fatal because the result is dereferenced next.
    ASSERT_TRUE(spaced);
    EXPECT_LE(spaced->pos, in.size());
    // A success can carry alt, the failure met where the rule stopped, and that must convert into
    // a well-formed error as well.
    if (spaced->alt) check_error(in.to_parse_error(*spaced->alt), chars);
    auto call = action_call(in, pos);
    if (call) {
      EXPECT_LE(call->pos, in.size());
      if (call->alt) check_error(in.to_parse_error(*call->alt), chars);
    } else {
      check_error(in.to_parse_error(call.error()), chars);
    }
  }
}

// SeedsParse leaves out the last seed, whose 20-digit index is larger than a 64-bit integer can
// hold, so a new seed that has to parse goes before it.
const std::vector<std::string> kSeeds = {
    "denoise(0.5, w=2, $x.rms[0, 1:, dim=2], \"a\\n\", 'b', true)",
    "pack/1.0.0-rc.1+b7/act(k = -3, $y[::2][axis=-1])",
    "$frames.mean[0, 1:3:2] >= -1.5",
    "\"str # not // comment\" != 'x\\''",
    "f(1, # comment\n 2,\n)",
    "emit(name=\"out\")",
    "gr.größe/中/٣(1)",
    "$x[99999999999999999999:1]",
};

TEST(Fuzz, RandomTextsFromGrammarCharacters) {
  const std::u32string alphabet = U"abfinrtdxe_019+-.,:;=!<>$[]()\"'\\/# \t\n\r\u00a0\u2028é中😀\ufeff";
  // The fixed seed and plain modulo picks give the same texts on each run, so a failing round can
  // be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 4000; ++round) {
    std::u32string chars;
    const std::size_t length = random() % 40;
    // Picking whole code points keeps the encoded text valid UTF-8, unlike the byte-wise test
    // below.
    for (std::size_t k = 0; k < length; ++k) chars.push_back(alphabet[random() % alphabet.size()]);
    run_all_rules(utf8::encode(chars));
  }
}

TEST(Fuzz, RandomBytesIncludingInvalidUtf8) {
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const std::size_t length = random() % 30;
    for (std::size_t k = 0; k < length; ++k) bytes.push_back(static_cast<char>(random() % 256));
    run_all_rules(bytes);
  }
}

TEST(Fuzz, MutatedValidTexts) {
  std::mt19937 random(2024);
  const std::string pieces[] = {"(",
                                ")",
                                "[",
                                "]",
                                ",",
                                "=",
                                "$",
                                "\"",
                                "'",
                                "\\",
                                "#",
                                "//",
                                "\n",
                                " ",
                                ":",
                                "-",
                                "9223372036854775808",
                                "true",
                                "if",
                                "/",
                                ".",
                                "é"};
  for (int round = 0; round < 4000; ++round) {
    std::string text = kSeeds[random() % std::size(kSeeds)];
    const int mutations = 1 + static_cast<int>(random() % 4);
    // An earlier truncation or deletion can empty the text; size() - 1 would then wrap around and
    // the erase and replace cases would leave the string.
    for (int m = 0; m < mutations && !text.empty(); ++m) {
      // The range includes size() itself, so a piece can be appended. Erase and replace need an
      // existing byte and clamp to the last one: with 5 bytes, 5 becomes 4.
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0:  // delete a run of bytes (possibly cutting a multi-byte character)
          text.erase(std::min(at, text.size() - 1), 1 + random() % 3);
          break;
        case 1:  // insert a grammar piece
          text.insert(at, pieces[random() % std::size(pieces)]);
          break;
        case 2:  // replace one byte
          text[std::min(at, text.size() - 1)] = static_cast<char>(random() % 128);
          break;
        default:  // truncate
          text.resize(at);
          break;
      }
    }
    run_all_rules(text);
  }
}

TEST(Fuzz, SeedsParse) {
  // The bound i + 1 stops before the last seed.
  for (std::size_t i = 0; i + 1 < std::size(kSeeds); ++i) {
    const std::string& seed = kSeeds[i];
    const bool any = parse_value_text(seed) || parse_condition_text(seed) || parse_action_call_text(seed);
    EXPECT_TRUE(any) << seed;
  }
}

TEST(Fuzz, LongInputsStayLinear) {
  // Long tokens and lists: no recursion per character or per item.
  const std::string long_string = "\"" + std::string(1 << 20, 'a') + "\"";
  ASSERT_TRUE(parse_value_text(long_string));
  std::string many_args = "f(";
  for (int i = 0; i < 100000; ++i) many_args += "1, ";
  // The list ends in "1, )", so this relies on the trailing comma being allowed and adds no extra
  // argument.
  many_args += ")";
  auto call = parse_action_call_text(many_args);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->positional.size(), 100000u);
  std::string many_groups = "$x";
  for (int i = 0; i < 100000; ++i) many_groups += "[0]";
  auto ref = parse_var_ref_text(many_groups);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->slices.size(), 100000u);
  const std::string unterminated = "\"" + std::string(1 << 20, 'a');
  auto error = parse_value_text(unterminated);
  ASSERT_FALSE(error);
  // The opening quote and 2^20 letters make 2^20 + 1 characters, so the error is an empty span
  // just past the last one.
  EXPECT_EQ(error.error().span, (Span{(1u << 20) + 1, (1u << 20) + 1}));
}

}  // namespace
}  // namespace kestrix::parser
