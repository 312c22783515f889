// Where the check command's diagnostics point and how it writes parts of a pipeline.

#include <gtest/gtest.h>

#include <string>

#include "check/check_passes.hpp"
#include "check/finding_texts.hpp"
#include "check/source_spans.hpp"
#include "check/step_texts.hpp"
#include "kestrix/parser/parse_pipeline.hpp"

namespace kestrix::cli {
namespace {

struct NameCase {
  std::string source;
  std::string name;
  render::SourceSpan bytes;
};

TEST(FindNameSpan, FirstWholeNameOutsideCommentLines) {
  const NameCase cases[] = {
      // Comment lines are skipped, also when indented; a comment after code is not a comment line.
      {"# $count\n// $count\n  # $count\n$count", "$count", {30, 36}},
      {"a # $count\n$count", "$count", {4, 10}},
      // A variable must end at a word boundary; what comes before it does not matter.
      {"$counter $count", "$count", {9, 15}},
      {"$count_2 $count", "$count", {9, 15}},
      {"$count\xc3\xa4 $count", "$count", {9, 15}},
      {"x$count", "$count", {1, 7}},
      // Any other name must start and end at one; letters of any script and "_" are word characters.
      {"xemit emitx _emit \xc3\xa9"
       "emit emit",
       "emit",
       {25, 29}},
      {"$emit", "emit", {1, 5}},
      // Line ends: "\r\n" counts its two bytes; a comment line ends before the "\r".
      {"# emit\r\nemit", "emit", {8, 12}},
      {"a\r\nb >> emit\r\n", "emit", {8, 12}},
      {"a\nb >> emit\n", "emit", {7, 11}},
      // A call through an alias or a qualified path is found as written, with "." or "/".
      {"import fx/1.0.0 as p\np.scale >> emit", "p/scale", {21, 28}},
      {"fx/1.0.0/scale", "fx/1.0.0/scale", {0, 14}},
      // Found only inside a comment line or a longer word: the first occurrence anywhere.
      {"# $only\nx", "$only", {2, 7}},
      {"emitter", "emit", {0, 4}},
      // Not found at all: the first character, whatever its length.
      {"abc", "zzz", {0, 1}},
      {"\xc3\xa9t\xc3\xa9", "zzz", {0, 2}},
      {"", "zzz", {0, 0}},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(find_name_span(c.source, c.name), c.bytes) << c.source << " / " << c.name;
  }
}

TEST(FindNameSpan, CarriageReturnsShiftSpansByOneByteALine) {
  const std::string lf = "accept Tensor $t\n$t >> same >> $u\n$u >> emit\n";
  std::string crlf;
  for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const auto& [name, lines_before] :
       {std::pair{"$t", 0u}, std::pair{"same", 1u}, std::pair{"emit", 2u}}) {
    const render::SourceSpan in_lf = find_name_span(lf, name);
    EXPECT_EQ(find_name_span(crlf, name),
              (render::SourceSpan{in_lf.start + lines_before, in_lf.end + lines_before}))
        << name;
  }
}

TEST(StepTexts, SliceItemsAndVariableAccesses) {
  using R = SliceSpec::Range;
  const std::pair<SliceSpec, std::string> slices[] = {
      {{SliceSpec::Index{3}}, "3"},
      {{SliceSpec::Index{-1}}, "-1"},
      {{SliceSpec::Full{}}, ":"},
      {{R{1, 4, std::nullopt}}, "1:4"},
      {{R{1, std::nullopt, std::nullopt}}, "1:"},
      {{R{std::nullopt, 4, std::nullopt}}, ":4"},
      {{R{}}, ":"},
      {{R{std::nullopt, std::nullopt, 2}}, "::2"},
      {{R{-3, -1, -1}}, "-3:-1:-1"},
      {{SliceSpec::NamedDim{"dim", 2}}, "dim=2"},
      {{SliceSpec::NamedDim{"axis", 0}}, "axis=0"},
  };
  for (const auto& [spec, text] : slices) EXPECT_EQ(slice_spec_text(spec), text);

  EXPECT_EQ(var_access_text(VarRef{"x", std::nullopt, {}}), "$x");
  EXPECT_EQ(var_access_text(VarRef{
                "frames", "rate", {{{SliceSpec::Index{0}}, {R{1, 4, std::nullopt}}}, {{SliceSpec::Full{}}}}}),
            "$frames.rate[0, 1:4][:]");
}

TEST(StepTexts, EachAxisByStreamType) {
  const std::pair<StreamType, std::string> cases[] = {
      {std::nullopt, "dynamic axis"},
      {PayloadType::unknown(), "channel axis"},
      {PayloadType::image(), "channel axis"},
      {PayloadType::audio(), "channel axis (sample axis if mono)"},
      {PayloadType::tensor(open_spec(2)), "axis 0"},
      {PayloadType::bytes(), "axis 0"},
      {PayloadType::arg_of(ArgKind::IntArg), "axis 0"},
      {PayloadType::scalar(), "axis 0"},
      {PayloadType::composite(), "axis 0"},
      {PayloadType::composite_of({PayloadType::bytes()}), "axis 0"},
  };
  for (const auto& [stream, label] : cases) {
    EXPECT_EQ(each_axis_label(stream), label) << (stream ? payload_type_text(*stream) : "none");
  }
}

TEST(StepTexts, EmitNamesItsOutputWhenALiteralGivesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"x >> emit", "emit"},
      {"x >> emit(\"a\")", "emit(\"a\")"},
      {"x >> emit(name=\"b\")", "emit(\"b\")"},
      // A positional argument that is not a string gives way to the named one.
      {"x >> emit(3, name=\"c\")", "emit(\"c\")"},
      {"x >> emit(\"d\", name=\"e\")", "emit(\"d\")"},
      {"x >> emit(name=$n)", "emit"},
      {"x >> emit(other=\"f\")", "emit"},
  };
  for (const auto& [source, text] : cases) {
    auto program = parse_pipeline(source);
    ASSERT_TRUE(program.has_value()) << source;
    const auto& call = std::get<Step::Call>(program->flows.front().steps.back().data);
    EXPECT_EQ(emit_step_text(call), text) << source;
  }
  const std::vector<std::pair<std::string, SyntaxValue>> named{
      {"title", {SyntaxValue::Int{1}}}, {"name", {SyntaxValue::Int{2}}}, {"name", {SyntaxValue::Int{3}}}};
  ASSERT_NE(find_named_arg(named), nullptr);
  EXPECT_EQ(*find_named_arg(named), SyntaxValue{SyntaxValue::Int{2}});
  EXPECT_EQ(find_named_arg({}), nullptr);
}

TEST(StepTexts, ParseErrorReasons) {
  ParseError custom;
  custom.reason = ParseErrorReason::custom("Plugin version is required");
  ParseError unclosed;
  unclosed.reason = ParseErrorReason::unclosed({0, 1}, U'(');
  ParseError character;
  character.found = U'\u00e9';
  ParseError end;
  EXPECT_EQ(parse_reason_text(custom), "Plugin version is required");
  EXPECT_EQ(parse_reason_text(unclosed), "Unclosed delimiter '('");
  EXPECT_EQ(parse_reason_text(character), "Unexpected character '\xc3\xa9'");
  EXPECT_EQ(parse_reason_text(end), "Unexpected end of input");

  end.expected.add_char(U'(');
  end.expected.add_end();
  EXPECT_EQ(expected_token_list(end), (std::vector<std::string>{"'('", "end of input"}));
}

}  // namespace
}  // namespace kestrix::cli
