/*
 * Turns the text of plugin, import and accept declarations, with their type and shape annotations,
 * into syntax nodes. Each rule takes the input and a start position and returns either a value
 * with the position after it or a failure; most thread a `Sequence` that carries the current
 * position and the failure candidates from one part to the next. The three declaration rules read
 * the padding around themselves, while the type rules read none, so callers must skip it. Types
 * recurse through `type_parser`, which leads to `type_choice`, `composite_type` and, for each
 * bracketed component, back to `type_parser`. Optional parts that fail to match are treated as
 * absent and the parse resumes before them.
 */
#include "declarations.hpp"

#include <utility>
#include <vector>

#include "lexical.hpp"
#include "nesting.hpp"
#include "padding.hpp"
#include "values.hpp"

namespace kestrix::parser {
namespace {

constexpr bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// A hyphen may stand anywhere in a plugin name, the first place included, since `run_of` applies
// this one test to each character.
constexpr bool is_plugin_name_char(char32_t c) {
  return is_ascii_word_char(c) || c == U'-';
}

// padding, one character, padding.
Result<Unit> padded_char(Input& in, std::size_t pos, char32_t c) {
  Sequence seq(pos);
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), c))) return seq.fail<Unit>();
  skip_padding(in, seq);
  return seq.succeed(Unit{});
}

// Passed as the separator to `separated`. It reads the padding on both sides of the comma, so the
// items of a list need not read any themselves.
Result<Unit> padded_comma(Input& in, std::size_t pos) {
  return padded_char(in, pos, U',');
}

// padding, identifier, padding.
Result<std::string> padded_name(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  std::optional<std::string> name = identifier_into(in, seq);
  if (!name) return seq.fail<std::string>();
  skip_padding(in, seq);
  return seq.succeed(std::move(*name));
}

// padding, version text, padding.
Result<std::string> padded_version(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  std::optional<std::string> version = seq.take(version_text(in, seq.pos()));
  if (!version) return seq.fail<std::string>();
  skip_padding(in, seq);
  return seq.succeed(std::move(*version));
}

// One or more characters that pass `accept`, as a span; the character that stops the run is the
// candidate.
template <class Predicate>
Result<Span> run_of(Input& in, std::size_t pos, Predicate accept) {
  // The end test must come before the index, and an empty run is a failure, so callers may rely on
  // a span of at least one character.
  if (in.at_end(pos) || !accept(in[pos])) return failure<Span>(unexpected_at(in, pos));
  std::size_t p = pos + 1;
  while (!in.at_end(p) && accept(in[p])) ++p;
  return success(Span{pos, p}, p, unexpected_at(in, p));
}

// The failure that stopped the run is passed on as the candidate, so a later error can still point
// at the character that ended the name.
Result<std::string> plugin_name(Input& in, std::size_t pos) {
  Result<Span> run = run_of(in, pos, is_plugin_name_char);
  if (!run) return failure<std::string>(std::move(run.error()));
  return success(in.text(run->value.start, run->value.end), run->pos, std::move(run->alt));
}

// "/" directly followed by the version text.
Result<std::string> plugin_version_part(Input& in, std::size_t pos) {
  // No padding is skipped between the slash and the version, although `plugin_declaration` does
  // skip it before the slash.
  Sequence seq(pos);
  if (!seq.take(character(in, seq.pos(), U'/'))) return seq.fail<std::string>();
  std::optional<std::string> version = seq.take(version_text(in, seq.pos()));
  if (!version) return seq.fail<std::string>();
  return seq.succeed(std::move(*version));
}

// Imports.

struct PackVersion {
  std::string pack;
  std::string version;
};

// keyword (no padding before it), padded pack name, "/" or ".", padded version.
Result<PackVersion> pack_and_version(Input& in, std::size_t pos, std::string_view word) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, word)) return seq.fail<PackVersion>();
  std::optional<std::string> pack = seq.take(padded_name(in, seq.pos()));
  if (!pack) return seq.fail<PackVersion>();
  // Takes "/" or "." here, whereas `action_import` insists on "/" for both of its separators.
  if (!seq.take(path_separator(in, seq.pos()))) return seq.fail<PackVersion>();
  std::optional<std::string> version = seq.take(padded_version(in, seq.pos()));
  if (!version) return seq.fail<PackVersion>();
  return seq.succeed(PackVersion{std::move(*pack), std::move(*version)});
}

// padded "as", padded alias; all or nothing.
Result<std::string> alias_part(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(padded_word(in, seq.pos(), "as"))) return seq.fail<std::string>();
  std::optional<std::string> alias = seq.take(padded_name(in, seq.pos()));
  if (!alias) return seq.fail<std::string>();
  return seq.succeed(std::move(*alias));
}

// A missing or incomplete alias is a successful empty value, not a failure, which is why callers
// dereference the taken result without testing it. In `import p/v as` with no name after it,
// `alias_part` fails as a whole and the "as" is left unread.
Result<std::optional<std::string>> import_alias(Input& in, std::size_t pos) {
  return optional(in, pos, alias_part);
}

// Reads no padding before the name: `from_import` skips it ahead of the first item and
// `padded_comma` ahead of the later ones.
Result<ImportItem> import_item(Input& in, std::size_t pos) {
  Sequence seq(pos);
  std::optional<std::string> name = identifier_into(in, seq);
  if (!name) return seq.fail<ImportItem>();
  std::optional<std::string> alias = *seq.take(import_alias(in, seq.pos()));
  return seq.succeed(ImportItem{std::move(*name), std::move(alias)});
}

Result<ImportDecl> from_import(Input& in, std::size_t pos) {
  Sequence seq(pos);
  std::optional<PackVersion> head = seq.take(pack_and_version(in, seq.pos(), "from"));
  if (!head) return seq.fail<ImportDecl>();
  if (!seq.take(padded_word(in, seq.pos(), "import"))) return seq.fail<ImportDecl>();
  skip_padding(in, seq);
  std::vector<ImportItem> items;
  // The minimum is 0, so this step does not itself demand an item, and the `true` allows a comma
  // after the last one, unlike the list in `composite_bracket`.
  seq.take(separated(in, seq.pos(), 0, true, import_item, padded_comma,
                     [&items](ImportItem&& item) { items.push_back(std::move(item)); }));
  skip_padding(in, seq);
  return seq.succeed(
      ImportDecl{ImportDecl::Items{std::move(head->pack), std::move(head->version), std::move(items)}});
}

// Reads `import p/v/a [as b]` and yields the same `Items` node as `from p/v import a [as b]`, with
// a list of exactly one entry, so code that consumes the node needs no separate case for this
// form.
Result<ImportDecl> action_import(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "import")) return seq.fail<ImportDecl>();
  std::optional<std::string> pack = seq.take(padded_name(in, seq.pos()));
  if (!pack) return seq.fail<ImportDecl>();
  if (!seq.take(character(in, seq.pos(), U'/'))) return seq.fail<ImportDecl>();
  std::optional<std::string> version = seq.take(padded_version(in, seq.pos()));
  if (!version) return seq.fail<ImportDecl>();
  // This second slash is what tells the form apart from a namespace import; without it the rule
  // fails and `import_declaration` tries `namespace_import` from the start.
  if (!seq.take(character(in, seq.pos(), U'/'))) return seq.fail<ImportDecl>();
  std::optional<std::string> action = seq.take(padded_name(in, seq.pos()));
  if (!action) return seq.fail<ImportDecl>();
  std::optional<std::string> alias = *seq.take(import_alias(in, seq.pos()));
  std::vector<ImportItem> items;
  items.push_back(ImportItem{std::move(*action), std::move(alias)});
  return seq.succeed(ImportDecl{ImportDecl::Items{std::move(*pack), std::move(*version), std::move(items)}});
}

Result<ImportDecl> namespace_import(Input& in, std::size_t pos) {
  Sequence seq(pos);
  std::optional<PackVersion> head = seq.take(pack_and_version(in, seq.pos(), "import"));
  if (!head) return seq.fail<ImportDecl>();
  std::optional<std::string> alias = *seq.take(import_alias(in, seq.pos()));
  return seq.succeed(
      ImportDecl{ImportDecl::Namespace{std::move(head->pack), std::move(head->version), std::move(alias)}});
}

// Types.

// padding, a type, padding.
Result<TypeAnnotation> composite_component(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  // Goes through `type_parser` rather than `type_choice` so that each level of nested `Composite`
  // passes the nesting guard.
  std::optional<TypeAnnotation> type = seq.take(type_parser(in, seq.pos()));
  if (!type) return seq.fail<TypeAnnotation>();
  skip_padding(in, seq);
  return seq.succeed(std::move(*type));
}

// "[" components separated by padded "," (none before the first or after the last) "]".
Result<std::vector<TypeAnnotation>> composite_bracket(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(character(in, seq.pos(), U'['))) return seq.fail<std::vector<TypeAnnotation>>();
  std::vector<TypeAnnotation> components;
  // The minimum of 0 lets `Composite[]` through with an empty list.
  seq.take(separated(in, seq.pos(), 0, false, composite_component, padded_comma,
                     [&components](TypeAnnotation&& type) { components.push_back(std::move(type)); }));
  if (!seq.take(character(in, seq.pos(), U']'))) return seq.fail<std::vector<TypeAnnotation>>();
  return seq.succeed(std::move(components));
}

// True for the four `Arg` types, which may not be components of a `Composite`. `Scalar` is not
// among them and is accepted there.
bool is_argument_type(const TypeAnnotation& type) {
  return std::holds_alternative<TypeAnnotation::IntArg>(type.data) ||
         std::holds_alternative<TypeAnnotation::FloatArg>(type.data) ||
         std::holds_alternative<TypeAnnotation::StrArg>(type.data) ||
         std::holds_alternative<TypeAnnotation::BoolArg>(type.data);
}

// `word` and `Variant` must name the same type, because the word is matched again from `pos` while
// the variant alone decides which node is built.
template <class Variant>
Result<TypeAnnotation> shaped_type(Input& in, std::size_t pos, std::string_view word) {
  Result<std::optional<AnnotatedShape>> shape = shape_annotation(in, pos, word);
  if (!shape) return failure<TypeAnnotation>(std::move(shape.error()));
  return success(TypeAnnotation{Variant{std::move(shape->value)}}, shape->pos, std::move(shape->alt));
}

// The ten type alternatives all begin with a keyword test, so the word at pos selects the only one that
// can get past it; the others fail at that word, and a choice drops the failures before its winner. A
// failure is ranked as the whole choice would rank it: the word mismatches of the other alternatives
// merged around the failure of the selected one.
Result<TypeAnnotation> type_choice(Input& in, std::size_t pos) {
  using T = TypeAnnotation;
  if (in.at_end(pos) || !is_identifier_start(in[pos])) return failure<T>(unexpected_at(in, pos));
  std::size_t end = pos + 1;
  while (!in.at_end(end) && is_ascii_word_char(in[end])) ++end;
  const Span word{pos, end};
  // The comparison is on the whole word, so `Tensors` does not match `Tensor` and ends up as a
  // mismatch.
  const std::u32string_view text = in.chars().substr(pos, end - pos);
  // Plain words cannot fail once matched.
  if (text == U"Bytes") return success(T{T::Bytes{}}, end, unexpected_at(in, end));
  if (text == U"IntArg") return success(T{T::IntArg{}}, end, unexpected_at(in, end));
  if (text == U"FloatArg") return success(T{T::FloatArg{}}, end, unexpected_at(in, end));
  if (text == U"StrArg") return success(T{T::StrArg{}}, end, unexpected_at(in, end));
  if (text == U"BoolArg") return success(T{T::BoolArg{}}, end, unexpected_at(in, end));
  if (text == U"Scalar") return success(T{T::Scalar{}}, end, unexpected_at(in, end));
  // Starts as a mismatch so that a word that names no type falls through the tests below and is
  // refused.
  Result<T> selected = failure<T>(word_mismatch(word));
  if (text == U"Composite") {
    selected = composite_type(in, pos);
  } else if (text == U"Tensor") {
    selected = shaped_type<T::Tensor>(in, pos, "Tensor");
  } else if (text == U"Image") {
    selected = shaped_type<T::Image>(in, pos, "Image");
  } else if (text == U"Audio") {
    selected = shaped_type<T::Audio>(in, pos, "Audio");
  }
  if (selected) return selected;
  return failure<T>(
      merge_failures(merge_failures(word_mismatch(word), selected.error()), word_mismatch(word)));
}

// Shapes.

// What the bracket holds before it is converted: a rank form keeps its digits, so that a count too large
// for 64 bits is refused with the same message as any count above the limit.
struct ShapeForm {
  // When set, the form was `rank=N` and `dims` is empty; when not set, `dims` holds the listed
  // sizes, possibly none.
  std::optional<Span> rank_digits;
  AnnotatedShape dims;
};

// Converts decimal digits, or returns nothing when the value exceeds 64 bits. The span must hold
// digits only, which `run_of` with `is_ascii_digit` ensures.
std::optional<std::uint64_t> u64_from_digits(const Input& in, Span digits) {
  std::uint64_t value = 0;
  for (std::size_t i = digits.start; i < digits.end; ++i) {
    const auto digit = static_cast<std::uint64_t>(in[i] - U'0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives the limit 1844674407370955161 and
    // passes, reaching the largest 64-bit value; a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads `rank=N` with no padding around the "=". The digits are only located here; `shape_bracket`
// converts them and checks the range.
Result<ShapeForm> rank_form(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "rank")) return seq.fail<ShapeForm>();
  if (!seq.take(character(in, seq.pos(), U'='))) return seq.fail<ShapeForm>();
  std::optional<Span> digits = seq.take(run_of(in, seq.pos(), is_ascii_digit));
  if (!digits) return seq.fail<ShapeForm>();
  return seq.succeed(ShapeForm{*digits, {}});
}

// One size in a dimension list. The empty optional is a valid result that stands for "*", so
// `[2,*,3]` becomes 2, empty, 3. A failure is reported through the `Result` instead.
Result<std::optional<std::uint64_t>> shape_dim(Input& in, std::size_t pos) {
  Result<Unit> star = character(in, pos, U'*');
  if (star) return success(std::optional<std::uint64_t>(), star->pos);
  Result<Span> digits = run_of(in, pos, is_ascii_digit);
  if (!digits) {
    // Merges both failures so that the error can mention "*" as well as a digit.
    return failure<std::optional<std::uint64_t>>(
        merge_failures(std::move(star.error()), std::move(digits.error())));
  }
  std::optional<std::uint64_t> value = u64_from_digits(in, digits->value);
  if (!value) {
    return failure<std::optional<std::uint64_t>>(in.custom_failure(
        digits->value, dimension_too_large_message(in.text(digits->value.start, digits->value.end))));
  }
  return success(std::optional<std::uint64_t>(*value), digits->pos, std::move(digits->alt));
}

Result<ShapeForm> dim_list(Input& in, std::size_t pos) {
  ShapeForm form;
  // With a minimum of 0 the list may match nothing, and the count is dereferenced below on the
  // strength of that.
  Result<std::size_t> count =
      separated(in, pos, 0, true, shape_dim, padded_comma,
                [&form](std::optional<std::uint64_t> dim) { form.dims.push_back(dim); });
  return success(std::move(form), count->pos, std::move(count->alt));
}

Result<ShapeForm> shape_form(Input& in, std::size_t pos) {
  // `rank_form` must come first: `dim_list` also succeeds on no sizes at all, so in the other
  // order it would win at `rank=2` without reading it and the closing bracket would not be found.
  return choice<ShapeForm>(in, pos, rank_form, dim_list);
}

// "[" form "]" directly after the type word, converted; "[]" gives no shape.
Result<std::optional<AnnotatedShape>> shape_bracket(Input& in, std::size_t pos) {
  using R = std::optional<AnnotatedShape>;
  Sequence seq(pos);
  if (!seq.take(character(in, seq.pos(), U'['))) return seq.fail<R>();
  std::optional<ShapeForm> form = seq.take(shape_form(in, seq.pos()));
  if (!form) return seq.fail<R>();
  if (!seq.take(character(in, seq.pos(), U']'))) return seq.fail<R>();
  // Covers both brackets, so the rank errors below mark all of `[rank=65]` and not just the
  // digits.
  const Span brackets{pos, seq.pos()};
  if (form->rank_digits) {
    const Span digits = *form->rank_digits;
    const std::optional<std::uint64_t> rank = u64_from_digits(in, digits);
    // Tested on the converted value, so `rank=00` is refused like `rank=0`.
    if (rank && *rank == 0) {
      seq.note(in.custom_failure(brackets, std::string(kRankZero)));
      return seq.fail<R>();
    }
    // An empty `rank` means that the digits overflowed 64 bits. Both cases must be stopped before
    // the shape is built below, because its size comes straight from this number.
    if (!rank || *rank > kMaxRank) {
      seq.note(in.custom_failure(brackets, rank_too_large_message(in.text(digits.start, digits.end))));
      return seq.fail<R>();
    }
    return seq.succeed(R(AnnotatedShape(static_cast<std::size_t>(*rank))));
  }
  if (form->dims.empty()) return seq.succeed(R());
  return seq.succeed(R(std::move(form->dims)));
}

// accept.

// "$" and a name where a type should stand: the missing-type error over the "$" and the name.
Result<TypeAnnotation> missing_accept_type(Input& in, std::size_t pos) {
  // This alternative never succeeds: it either passes on the failure to read a name or replaces a
  // good name with the missing-type error. For `accept $x` that error spans `$x`.
  Result<std::string> name = prefixed_name(in, pos, U'$');
  if (!name) return failure<TypeAnnotation>(std::move(name.error()));
  return failure<TypeAnnotation>(in.custom_failure(Span{pos, name->pos}, std::string(kAcceptTypeRequired)));
}

Result<TypeAnnotation> accept_type(Input& in, std::size_t pos) {
  // A "$" cannot begin a type, so the second alternative gets its turn exactly where the type was
  // left out.
  return choice<TypeAnnotation>(in, pos, type_parser, missing_accept_type);
}

Result<std::string> dollar_name(Input& in, std::size_t pos) {
  return prefixed_name(in, pos, U'$');
}

Result<std::string> param_name(Input& in, std::size_t pos) {
  return choice<std::string>(in, pos, dollar_name, identifier);
}

// padding "=" padding value.
Result<SyntaxValue> accept_default(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(padded_char(in, seq.pos(), U'='))) return seq.fail<SyntaxValue>();
  std::optional<SyntaxValue> value = seq.take(value_parser(in, seq.pos()));
  if (!value) return seq.fail<SyntaxValue>();
  return seq.succeed(std::move(*value));
}

// `0065` gives `65`, and `000` gives `0` rather than an empty string.
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

}  // namespace

Result<TypeAnnotation> composite_type(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!keyword_into(in, seq, "Composite")) return seq.fail<TypeAnnotation>();
  // The bracket has to follow the word directly, as no padding is skipped. If it fails to parse,
  // it counts as absent and the position stays after `Composite`.
  std::optional<std::vector<TypeAnnotation>> components =
      *seq.take(optional(in, seq.pos(), composite_bracket));
  // A bare `Composite` gives a different node from `Composite[]`, which becomes a `CompositeList`
  // with no entries.
  if (!components) return seq.succeed(TypeAnnotation{TypeAnnotation::Composite{}});
  // Looks at direct components only. Deeper ones were already checked, since each inner
  // `Composite` ran this same rule while it was being read.
  for (const TypeAnnotation& component : *components) {
    if (is_argument_type(component)) {
      seq.note(in.custom_failure(Span{pos, seq.pos()}, std::string(kCompositeComponentsPayload)));
      return seq.fail<TypeAnnotation>();
    }
  }
  return seq.succeed(TypeAnnotation{TypeAnnotation::CompositeList{std::move(*components)}});
}

std::string rank_too_large_message(std::string_view digits) {
  return "rank=" + without_leading_zeros(digits) + " is too large; a shape has at most 64 dimensions";
}

std::string dimension_too_large_message(std::string_view digits) {
  return "dimension " + without_leading_zeros(digits) + " does not fit in 64 bits";
}

Result<std::string> version_text(Input& in, std::size_t pos) {
  Result<char32_t> first = version_chars(in, pos);
  if (!first) return failure<std::string>(std::move(first.error()));
  std::size_t p = first->pos;
  // Ends at the first character that `version_chars` refuses; that failure is kept as the
  // candidate, and the text from `pos` up to there is the version.
  while (true) {
    Result<char32_t> next = version_chars(in, p);
    if (!next) return success(in.text(pos, p), p, std::move(next.error()));
    p = next->pos;
  }
}

Result<PluginDecl> plugin_declaration(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  // Taken after the leading padding so that the missing-version error starts at the keyword.
  const std::size_t keyword_start = seq.pos();
  if (!keyword_into(in, seq, "plugin")) return seq.fail<PluginDecl>();
  skip_padding(in, seq);
  std::optional<std::string> name = seq.take(plugin_name(in, seq.pos()));
  if (!name) return seq.fail<PluginDecl>();
  skip_padding(in, seq);
  // Taken before the version is tried, so it marks where one should have stood. For `plugin ab `
  // with one trailing space the error covers positions 0 to 10, that space included.
  const std::size_t version_at = seq.pos();
  std::optional<std::string> version = *seq.take(optional(in, seq.pos(), plugin_version_part));
  if (!version) {
    // The declaration is kept and the parse goes on; the recorded error makes the parse fail.
    in.record(in.custom_failure(Span{keyword_start, version_at}, std::string(kPluginVersionRequired)));
  }
  skip_padding(in, seq);
  return seq.succeed(PluginDecl{std::move(*name), version.value_or(std::string())});
}

Result<ImportDecl> import_declaration(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  std::optional<ImportDecl> decl =
      seq.take(choice<ImportDecl>(in, seq.pos(), from_import, action_import, namespace_import));
  if (!decl) return seq.fail<ImportDecl>();
  skip_padding(in, seq);
  return seq.succeed(std::move(*decl));
}

Result<ParamDecl> accept_declaration(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  if (!keyword_into(in, seq, "accept")) return seq.fail<ParamDecl>();
  skip_padding(in, seq);
  std::optional<TypeAnnotation> type = seq.take(accept_type(in, seq.pos()));
  if (!type) return seq.fail<ParamDecl>();
  skip_padding(in, seq);
  std::optional<std::string> name = seq.take(param_name(in, seq.pos()));
  if (!name) return seq.fail<ParamDecl>();
  skip_padding(in, seq);
  // The default is all or nothing: if no value can be read after the "=", the "=" is not consumed
  // either and the parameter has no default.
  std::optional<SyntaxValue> default_value = *seq.take(optional(in, seq.pos(), accept_default));
  skip_padding(in, seq);
  return seq.succeed(ParamDecl{std::move(*type), std::move(*name), std::move(default_value)});
}

Result<TypeAnnotation> type_parser(Input& in, std::size_t pos) {
  // Every type is a word.
  return nested_level<TypeAnnotation>(in, pos, is_identifier_start, type_choice);
}

Result<std::optional<AnnotatedShape>> shape_annotation(Input& in, std::size_t pos, std::string_view word) {
  using R = std::optional<AnnotatedShape>;
  Sequence seq(pos);
  if (!keyword_into(in, seq, word)) return seq.fail<R>();
  // The outer optional says whether a bracket was read, the inner one whether it held a shape.
  // `Tensor` leaves the outer empty and `Tensor[]` the inner; both return no shape.
  std::optional<R> shape = *seq.take(optional(in, seq.pos(), shape_bracket));
  return seq.succeed(shape ? std::move(*shape) : R());
}

}  // namespace kestrix::parser
