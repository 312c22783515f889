#pragma once

// Where a name stands in pipeline source, for the check command's diagnostics.

#include <string_view>

#include "kestrix/pipeline/render/diagnostic.hpp"

namespace kestrix::cli {

// The byte span of the first whole-word occurrence of `name` outside comment lines ("#" or "//"
// after leading white space). A name beginning with "$" only needs to end at a word boundary
// ($count is not found in $counter); any other name must start and end at one. A "/" in the name
// also matches a "." in the source, since a call written p.scale is known by the name p/scale.
// Without such an occurrence: the first occurrence anywhere, else the source's first character, or
// the empty span at 0 for an empty source.
render::SourceSpan find_name_span(std::string_view source, std::string_view name);

}  // namespace kestrix::cli
