// The texts a call's arguments are handed to an action as, and the lists shapecheck is handed.

#include "kestrix/pipeline/verifier/argument_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrix {
namespace {

TEST(ArgumentTexts, LiteralsVariablesAndTheListsShapecheckIsHanded) {
  struct Case {
    SyntaxValue value;
    const char* text;
  };
  // Floats use the shortest digits that read back as the same value, with no exponent even for
  // 1e21 and no ".0" for 2.0. Strings get neither quotes nor escapes. A variable gives its name
  // alone: the field "rate" and the index 0 are left out.
  const Case cases[] = {
      {{SyntaxValue::Int{-42}}, "-42"},
      {{SyntaxValue::Int{INT64_MIN}}, "-9223372036854775808"},
      {{SyntaxValue::Float{2.0}}, "2"},
      {{SyntaxValue::Float{0.5}}, "0.5"},
      {{SyntaxValue::Float{-0.1}}, "-0.1"},
      {{SyntaxValue::Float{1e21}}, "1000000000000000000000"},
      {{SyntaxValue::Float{1.0 / 3}}, "0.3333333333333333"},
      {{SyntaxValue::String{""}}, ""},
      {{SyntaxValue::String{"a \"b\""}}, "a \"b\""},
      {{SyntaxValue::Bool{false}}, "false"},
      {{SyntaxValue::Var{VarRef{"audio", "rate", {{SliceSpec{SliceSpec::Index{0}}}}}}}, "$audio"},
  };
  for (const Case& c : cases) EXPECT_EQ(arg_value_text(c.value), c.text);

  // The positional and the named arguments go in as separate lists, and each value takes the same
  // text form as above.
  const std::vector<SyntaxValue> positional{{SyntaxValue::Int{1}}, {SyntaxValue::String{"x"}}};
  const std::vector<std::pair<std::string, SyntaxValue>> named{{"k", {SyntaxValue::Bool{true}}}};
  const ArgumentTexts args = shapecheck_args(positional, named);
  // The sizes are asserted before the elements are read, since indexing past the end would be
  // undefined behaviour.
  ASSERT_EQ(args.positional.size(), 2u);
  EXPECT_EQ(text_view(args.positional[1]), "x");
  ASSERT_EQ(args.named.size(), 1u);
  EXPECT_EQ(text_view(args.named[0].first), "k");
  EXPECT_EQ(text_view(args.named[0].second), "true");
}

}  // namespace
}  // namespace kestrix
