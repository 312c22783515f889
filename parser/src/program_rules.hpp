#pragma once

// The program rule behind parse_pipeline.

#include <cstddef>
#include <variant>

#include "combinator.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix {

namespace parser {

// One parsed top-level item, until the program rule files it into the Program.
using TopLevelItem = std::variant<PluginDecl, ImportDecl, ParamDecl, Flow>;

// One top-level item: a plugin, import or accept declaration, else a flow.
Result<TopLevelItem> top_level_item(Input& in, std::size_t pos);
// padding, top-level items, padding, the end of the input.
Result<Program> program_parser(Input& in, std::size_t pos);

}  // namespace parser

}  // namespace kestrix
