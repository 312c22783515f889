#pragma once

// The declarations of the pipeline language: `plugin`, `import`/`from` and `accept` with its type and
// shape annotations. Same rule contract as combinator.hpp. Each declaration reads the padding before and
// after itself.

#include <optional>
#include <string>

#include "combinator.hpp"
#include "kestrix/parser/syntax.hpp"

namespace kestrix::parser {

// Refusals of the declaration rules, as users see them.
inline constexpr std::string_view kPluginVersionRequired =
    "Plugin version is required; use plugin name/version or plugin name/latest";
inline constexpr std::string_view kAcceptTypeRequired =
    "every 'accept' needs a type, for example 'accept Bytes $input_audio' or 'accept Tensor[rank=2] $frames' "
    "(types: Bytes, IntArg, FloatArg, StrArg, BoolArg, Scalar, Tensor, Image, Audio, Composite)";
inline constexpr std::string_view kCompositeComponentsPayload = "Composite components must be payload types";
inline constexpr std::string_view kRankZero = "rank=0 is not a shape; a rank-0 value has the type 'Scalar'";
// A rank form allocates its dimensions at once, so an absurd count must not reach the allocator.
inline constexpr std::uint64_t kMaxRank = 64;
// "rank={} is not a shape; a shape has at most 64 dimensions", with the count as written (no leading zeros).
std::string rank_too_large_message(std::string_view digits);
// "dimension {} does not fit in 64 bits", for a size above 18446744073709551615.
std::string dimension_too_large_message(std::string_view digits);

// plugin name / version. A missing version is recorded (not a failure) and the declaration is kept with
// an empty version.
Result<PluginDecl> plugin_declaration(Input& in, std::size_t pos);
// One or more version characters.
Result<std::string> version_text(Input& in, std::size_t pos);

// The three import forms: from p/v import a [as b], ... | import p/v/a [as b] | import p/v [as q].
Result<ImportDecl> import_declaration(Input& in, std::size_t pos);

// accept <type> [$]name [= value].
Result<ParamDecl> accept_declaration(Input& in, std::size_t pos);

// One type annotation; the recursive entry, under the stack guard. No padding before or after.
Result<TypeAnnotation> type_parser(Input& in, std::size_t pos);
// "Composite", then optionally a bracketed list of payload component types written directly after it.
Result<TypeAnnotation> composite_type(Input& in, std::size_t pos);
// The type word, then optionally a bracket written directly after it: [rank=N] or [d, *, ...].
Result<std::optional<AnnotatedShape>> shape_annotation(Input& in, std::size_t pos, std::string_view word);

}  // namespace kestrix::parser
