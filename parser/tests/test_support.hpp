#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "combinator.hpp"

namespace kestrix::parser::testing {

// Rewrites an error text so that its expected tokens appear sorted: tests compare expected sets as sets.
inline std::string normalized_error_text(const std::string& text) {
  static constexpr std::string_view kMany = ", expected one of ";
  const std::size_t at = text.find(kMany);
  if (at == std::string::npos) return text;
  std::vector<std::string> tokens;
  std::size_t i = at + kMany.size();
  while (i < text.size()) {
    if (text.compare(i, 12, "end of input") == 0) {
      tokens.push_back("end of input");
      i += 12;
    } else if (text[i] == '\'') {
      std::size_t close = text.find('\'', i + 2);  // the character itself may be a quote
      if (close == std::string::npos) return text;
      tokens.push_back(text.substr(i, close + 1 - i));
      i = close + 1;
    } else {
      return text;
    }
    if (text.compare(i, 2, ", ") == 0) i += 2;
  }
  std::sort(tokens.begin(), tokens.end());
  std::string out = text.substr(0, at + kMany.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) out += (k ? ", " : "") + tokens[k];
  return out;
}

// The text of a failure as format_parse_error writes it.
inline std::string error_text(const Input& in, const Failure& failure) {
  return format_parse_error(in.to_parse_error(failure));
}

// Every span of an error lies inside the text.
inline void expect_span_inside(const ParseError& error, std::size_t size) {
  EXPECT_LE(error.span.start, error.span.end);
  EXPECT_LE(error.span.end, size);
  EXPECT_LE(error.position, size);
}

}  // namespace kestrix::parser::testing
