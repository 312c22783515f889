#pragma once

// The program rule behind parse_pipeline.

#include <cstddef>

#include "combinator.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

namespace parser {

// One top-level item: a plugin, import or accept declaration, else a flow; filed into `program`.
Result<Unit> top_level_item(Input& in, std::size_t pos, Program& program);
// padding, top-level items, padding, the end of the input.
Result<Program> program_parser(Input& in, std::size_t pos);

}  // namespace parser

}  // namespace kestrix
