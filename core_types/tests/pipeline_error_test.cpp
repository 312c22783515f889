/*
 * Checks that an error's text is the prefix of its kind followed by the message, with the message
 * itself left unchanged.
 */
#include "kestrix/core_types/pipeline_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(PipelineErrorText, PrefixesEachKind) {
  struct Case {
    PipelineError error;
    std::string text;
  };
  // The Type row has a colon inside its message, which must come through as it is and not be taken
  // for another prefix.
  const std::vector<Case> cases{
      {PipelineError::io("No such file or directory (os error 2)"),
       "I/O error: No such file or directory (os error 2)"},
      {PipelineError::parse("x"), "Parse error: x"},
      {PipelineError::compile("x"), "Compile error: x"},
      {PipelineError::action("x"), "Action error: x"},
      {PipelineError::execution("x"), "Execution error: x"},
      {PipelineError::type("$p: Expected Scalar, got Data"), "Type error: $p: Expected Scalar, got Data"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipeline_error_text(c.error), c.text);
}

}  // namespace
}  // namespace kestrix
