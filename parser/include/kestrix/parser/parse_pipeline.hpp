#pragma once

// The one entry into the pipeline language: source text in, a Program or the syntax errors out.

#include <expected>
#include <string_view>
#include <vector>

#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// Parses a whole pipeline. On failure the list holds the errors recorded by rules that went on (a
// plugin declaration without a version), in source order, followed by the error at which the parse
// stopped, if it stopped; it is never empty. Runs on the caller's thread and shares nothing.
std::expected<Program, std::vector<ParseError>> parse_pipeline(std::string_view source);

}  // namespace kestrix
