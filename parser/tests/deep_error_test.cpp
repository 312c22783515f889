// An error deep inside nested blocks is reported where it is.

#include <gtest/gtest.h>

#include <string>

#include "grammar_test_support.hpp"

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

}  // namespace
}  // namespace kestrix::parser::testing
