/*
 * These rules turn the characters of an Input into numbers, strings, variable references,
 * conditions and action calls. Each rule starts at a given position and returns either a value
 * with the position after it, or a failure that says where reading stopped. A successful rule may
 * also carry a failure as an alternative, so that a later error can still report what would have
 * been accepted further on. The larger rules pass each part's result through a Sequence, which
 * tracks the position and these candidates. Choices take the first alternative that matches, so
 * their order is part of the grammar. The parse functions at the end run one rule over a whole
 * text.
 */
#include "values.hpp"

#include <array>
#include <limits>

#include "kestrix/support/number_text.hpp"
#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"
#include "lexical.hpp"
#include "padding.hpp"

namespace kestrix::parser {
namespace {

// Accepts ASCII digits only, so subtracting U'0' from an accepted character gives 0 to 9.
constexpr bool is_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// The limit applies to the magnitude before the sign is applied, so -9223372036854775808 is
// refused although the type could hold it.
constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Accumulates one decimal digit; false once the value would pass the largest signed 64-bit value.
bool push_digit(std::uint64_t& magnitude, unsigned digit) {
  // The test comes before the multiplication, which therefore cannot wrap. With magnitude
  // 922337203685477580, digit 7 gives a bound of 922337203685477580 and is accepted, while digit 8
  // gives 922337203685477579 and is refused.
  if (magnitude > (kMaxMagnitude - digit) / 10) return false;
  magnitude = magnitude * 10 + digit;
  return true;
}

// Returns the given position unchanged when no digit stands there; float_form compares the two
// positions to detect a missing part.
std::size_t skip_digits(const Input& in, std::size_t pos) {
  while (!in.at_end(pos) && is_digit(in[pos])) ++pos;
  return pos;
}

// Narrows each character to one byte, so the range must hold ASCII only. The range float_form
// passes has just digits and one point.
void append_ascii(const Input& in, std::size_t start, std::size_t end, std::string& out) {
  for (std::size_t i = start; i < end; ++i) out.push_back(static_cast<char>(in[i]));
}

// digits "." digits with an optional sign; the first alternative of a number.
Result<SyntaxValue> float_form(Input& in, std::size_t pos) {
  std::size_t p = pos;
  bool negative = false;
  // The increment steps over either sign, while the comparison sees the character before it; only
  // a minus sets the flag.
  if (!in.at_end(p) && (in[p] == U'+' || in[p] == U'-')) negative = in[p++] == U'-';
  const std::size_t integer_start = p;
  p = skip_digits(in, p);
  if (p == integer_start) return failure<SyntaxValue>(unexpected_at(in, p));
  // A plain integer such as "12" leaves here with a failure at its end, and number_literal then
  // reads it again as an integer.
  if (in.at_end(p) || in[p] != U'.') return failure<SyntaxValue>(expected_at(in, p, U'.'));
  const std::size_t fraction_start = ++p;
  p = skip_digits(in, p);
  if (p == fraction_start) return failure<SyntaxValue>(unexpected_at(in, p));
  std::string digits;  // "integer.fraction", all ASCII
  append_ascii(in, integer_start, p, digits);
  double value = text::read_float(digits).value_or(0.0);
  // The sign is applied after reading, so the text handed to read_float needs none and "-0.0"
  // keeps its negative zero.
  if (negative) value = -value;
  return success(SyntaxValue{SyntaxValue::Float{value}}, p, unexpected_at(in, p));
}

// Returns the text between the quotes as UTF-8 with its escapes decoded. The other kind of quote
// and line breaks may stand inside unescaped, since only the given quote and the backslash are
// special.
Result<std::string> quoted_text(Input& in, std::size_t pos, char32_t quote) {
  if (in.at_end(pos) || in[pos] != quote) return failure<std::string>(expected_at(in, pos, quote));
  std::string text;
  std::size_t p = pos + 1;
  while (true) {
    if (in.at_end(p)) {
      // At the end of the input a closing quote or an escape could have followed, so the error
      // names both.
      Failure error = expected_at(in, p, quote);
      error.expect(U'\\');
      return failure<std::string>(error);
    }
    const char32_t c = in[p];
    if (c == quote) return success(std::move(text), p + 1);
    if (c != U'\\') {
      utf8::append(text, c);
      ++p;
      continue;
    }
    char32_t escaped = 0;
    // The null character stands in for a missing one after a final backslash. It matches no case,
    // so it reaches the default branch without a read past the end.
    switch (in.at_end(p + 1) ? U'\0' : in[p + 1]) {
      case U'\\':
        escaped = U'\\';
        break;
      case U'/':
        escaped = U'/';
        break;
      case U'"':
        escaped = U'"';
        break;
      case U'\'':
        escaped = U'\'';
        break;
      case U'b':
        escaped = U'\b';
        break;
      case U'f':
        escaped = U'\f';
        break;
      case U'n':
        escaped = U'\n';
        break;
      case U'r':
        escaped = U'\r';
        break;
      case U't':
        escaped = U'\t';
        break;
      default: {
        // The escape fails one character after its backslash, which outranks the closing quote that
        // would then be required at the backslash.
        Failure error = unexpected_at(in, p + 1);
        for (char32_t e : std::u32string_view(U"\\/\"'bfnrt")) error.expect(e);
        return failure<std::string>(error);
      }
    }
    // Every escape above decodes to an ASCII character, so one byte is enough; other characters
    // need utf8::append.
    text.push_back(static_cast<char>(escaped));
    p += 2;
  }
}

// Both lists, slices and call arguments, get their padding around commas from this rule alone.
// Padding before a closing bracket does not belong to a separator, because no comma follows it.
Result<Unit> comma_separator(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), U','))) return seq.fail<Unit>();
  skip_padding(in, seq);
  return seq.succeed(Unit{});
}

Result<std::string> dim_keyword(Input& in, std::size_t pos) {
  auto word = [](std::string_view text) {
    // The returned rule holds only a view of the word, which stays valid because the words passed
    // below are string literals.
    return [text](Input& i, std::size_t p) -> Result<std::string> {
      Result<Unit> matched = keyword(i, p, text);
      if (!matched) return failure<std::string>(std::move(matched.error()));
      return success(std::string(text), matched->pos, std::move(matched->alt));
    };
  };
  return choice<std::string>(in, pos, word("dim"), word("axis"));
}

// Padding is allowed on both sides of "=", and the index may be signed: "dim = -1" gives the name
// "dim" and the index -1.
Result<SliceSpec> named_dim_item(Input& in, std::size_t pos) {
  Sequence seq(pos);
  auto name = seq.take(dim_keyword(in, pos));
  if (!name) return seq.fail<SliceSpec>();
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), U'='))) return seq.fail<SliceSpec>();
  skip_padding(in, seq);
  auto index = seq.take(integer_literal(in, seq.pos()));
  if (!index) return seq.fail<SliceSpec>();
  return seq.succeed(SliceSpec{SliceSpec::NamedDim{std::move(*name), *index}});
}

// The colon and its integer are read together or not at all. For "1:2:" the step fails after the
// second colon, and the optional around it returns to before that colon.
Result<std::int64_t> range_step(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(character(in, pos, U':'))) return seq.fail<std::int64_t>();
  auto step = seq.take(integer_literal(in, seq.pos()));
  if (!step) return seq.fail<std::int64_t>();
  return seq.succeed(*step);
}

// Both bounds and the step may be absent, so ":" alone is a valid range. A single "5" fails at the
// missing colon, which lets slice_item try index_item.
Result<SliceSpec> range_item(Input& in, std::size_t pos) {
  Sequence seq(pos);
  // A missing integer still counts as a match with an empty value. The dereferences below
  // therefore pass on an empty bound instead of a made-up number.
  auto start = seq.take(optional(in, pos, integer_literal));
  if (!seq.take(character(in, seq.pos(), U':'))) return seq.fail<SliceSpec>();
  auto end = seq.take(optional(in, seq.pos(), integer_literal));
  auto step = seq.take(optional(in, seq.pos(), range_step));
  return seq.succeed(SliceSpec{SliceSpec::Range{*start, *end, *step}});
}

Result<SliceSpec> index_item(Input& in, std::size_t pos) {
  Result<std::int64_t> index = integer_literal(in, pos);
  if (!index) return failure<SliceSpec>(std::move(index.error()));
  return success(SliceSpec{SliceSpec::Index{index->value}}, index->pos, std::move(index->alt));
}

// "[", one or more slice items separated by commas, "]"; no padding inside the brackets.
Result<std::vector<SliceSpec>> bracket_group(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(character(in, pos, U'['))) return seq.fail<std::vector<SliceSpec>>();
  std::vector<SliceSpec> items;
  // At least one item is required and a trailing comma is not taken, so both "[]" and "[1,]" fail.
  if (!seq.take(separated(in, seq.pos(), 1, false, slice_item, comma_separator,
                          [&](SliceSpec&& item) { items.push_back(std::move(item)); }))) {
    return seq.fail<std::vector<SliceSpec>>();
  }
  if (!seq.take(character(in, seq.pos(), U']'))) return seq.fail<std::vector<SliceSpec>>();
  return seq.succeed(std::move(items));
}

Result<SyntaxValue> var_value(Input& in, std::size_t pos) {
  Result<VarRef> ref = var_ref_parser(in, pos);
  if (!ref) return failure<SyntaxValue>(std::move(ref.error()));
  return success(SyntaxValue{SyntaxValue::Var{std::move(ref->value)}}, ref->pos, std::move(ref->alt));
}

// Reads one separator and the characters after it. A dot is a separator here but also a segment
// character, so after "a" the text ".b.c" is the single segment "b.c", while "/b/c" makes two.
Result<std::string> name_segment(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(path_separator(in, pos))) return seq.fail<std::string>();
  const std::size_t start = seq.pos();
  // The repetition only moves the position; the segment's text is then cut from the input between
  // start and that position.
  if (!seq.take(repeat(in, start, 1, version_chars, [](char32_t) {}))) return seq.fail<std::string>();
  auto segment = seq.take(check_reserved_word(in, in.text(start, seq.pos()), Span{start, seq.pos()}));
  if (!segment) return seq.fail<std::string>();
  return seq.succeed(std::move(*segment));
}

// Allows padding around "=" but expects the name at pos itself; padding after a comma has already
// been read by comma_separator.
Result<CallArg> named_argument(Input& in, std::size_t pos) {
  Sequence seq(pos);
  auto name = identifier_into(in, seq);
  if (!name) return seq.fail<CallArg>();
  skip_padding(in, seq);
  if (!seq.take(character(in, seq.pos(), U'='))) return seq.fail<CallArg>();
  skip_padding(in, seq);
  Result<SyntaxValue> value = value_parser(in, seq.pos());
  // The value stays in its own Result while the sequence moves past it, so it can be moved into
  // the argument below.
  if (!seq.pass(value)) return seq.fail<CallArg>();
  return seq.succeed(CallArg{CallArg::Named{std::move(*name), std::move(value->value)}});
}

Result<CallArg> positional_argument(Input& in, std::size_t pos) {
  Result<SyntaxValue> value = value_parser(in, pos);
  if (!value) return failure<CallArg>(std::move(value.error()));
  return success(CallArg{CallArg::Positional{std::move(value->value)}}, value->pos, std::move(value->alt));
}

// "(" arguments ")", with no padding directly inside the parentheses except after a trailing comma.
Result<std::vector<CallArg>> argument_list(Input& in, std::size_t pos) {
  Sequence seq(pos);
  if (!seq.take(character(in, pos, U'('))) return seq.fail<std::vector<CallArg>>();
  std::vector<CallArg> arguments;
  arguments.reserve(4);
  // A minimum of zero accepts "()", and a trailing comma is allowed, as in "(1, 2,)". A comma with
  // no argument before it, as in "(,)", is left unread and fails at the closing parenthesis.
  if (!seq.take(separated(in, seq.pos(), 0, true, call_argument, comma_separator,
                          [&](CallArg&& argument) { arguments.push_back(std::move(argument)); }))) {
    return seq.fail<std::vector<CallArg>>();
  }
  if (!seq.take(character(in, seq.pos(), U')'))) return seq.fail<std::vector<CallArg>>();
  return seq.succeed(std::move(arguments));
}

// T is named by the caller because it cannot be deduced from the arguments. The Input ends with
// this call, so a result must own its text and not point into the Input.
template <class T, class Rule>
std::expected<T, ParseError> parse_text(std::string_view text, Rule&& rule) {
  Input in(text);
  return parse_entire<T>(in, rule);
}

}  // namespace

Result<std::int64_t> integer_literal(Input& in, std::size_t pos) {
  std::size_t p = pos;
  bool negative = false;
  if (!in.at_end(p) && (in[p] == U'+' || in[p] == U'-')) negative = in[p++] == U'-';
  if (in.at_end(p) || !is_digit(in[p])) return failure<std::int64_t>(expected_at(in, p, U'0'));
  // A zero ends the literal at once: "007" yields 0 and leaves "07" for whatever is read next.
  if (in[p] == U'0') return success<std::int64_t>(0, p + 1);
  std::uint64_t magnitude = 0;
  bool fits = true;
  for (; !in.at_end(p) && is_digit(in[p]); ++p) {
    // After the first digit that does not fit, push_digit is no longer called, but the loop still
    // walks to the last digit so that the error covers the whole literal, sign included.
    fits = fits && push_digit(magnitude, static_cast<unsigned>(in[p] - U'0'));
  }
  if (!fits) {
    return failure<std::int64_t>(in.custom_failure(
        {pos, p}, "integer literal " + in.text(pos, p) + " does not fit in a signed 64-bit integer"));
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  // Negation cannot overflow, because the magnitude is at most the largest positive value.
  return success(negative ? -value : value, p, unexpected_at(in, p));
}

// The float form must be tried first, since the integer rule would accept the "1" of "1.5" and
// stop at the point. For "1.x" the float form fails, and the integer 1 is returned with the point
// unread.
Result<SyntaxValue> number_literal(Input& in, std::size_t pos) {
  Result<SyntaxValue> as_float = float_form(in, pos);
  if (as_float) return as_float;
  Result<std::int64_t> as_int = integer_literal(in, pos);
  if (as_int)
    return success(SyntaxValue{SyntaxValue::Int{as_int->value}}, as_int->pos, std::move(as_int->alt));
  return failure<SyntaxValue>(merge_failures(as_float.error(), as_int.error()));
}

Result<SyntaxValue> string_literal(Input& in, std::size_t pos) {
  Result<std::string> text = quoted_text(in, pos, U'"');
  if (!text) {
    Result<std::string> single = quoted_text(in, pos, U'\'');
    // Both attempts start at pos, so for an unterminated double-quoted string the failure at the
    // end of the input outranks the single-quote failure at its start.
    if (!single) return failure<SyntaxValue>(merge_failures(text.error(), single.error()));
    text = std::move(single);
  }
  return success(SyntaxValue{SyntaxValue::String{std::move(text->value)}}, text->pos);
}

Result<std::string> prefixed_name(Input& in, std::size_t pos, char32_t prefix) {
  if (in.at_end(pos) || in[pos] != prefix) return failure<std::string>(expected_at(in, pos, prefix));
  return identifier(in, pos + 1);
}

Result<SliceSpec> slice_item(Input& in, std::size_t pos) {
  // A range goes before an index, because index_item would succeed on the "1" of "1:2" and leave
  // ":2" unread.
  return choice<SliceSpec>(in, pos, named_dim_item, range_item, index_item);
}

// Reads for example "$x.y[0][1:2]" as name "x", field "y" and two slice groups of one item each.
// Groups stay separate, so "[0][1]" differs from "[0,1]".
Result<VarRef> var_ref_parser(Input& in, std::size_t pos) {
  Sequence seq(pos);
  auto name = seq.take(prefixed_name(in, pos, U'$'));
  if (!name) return seq.fail<VarRef>();
  // If no identifier follows the point, the optional gives the point back and the reference ends
  // before it.
  auto field =
      seq.take(optional(in, seq.pos(), [](Input& i, std::size_t p) { return prefixed_name(i, p, U'.'); }));
  VarRef ref{std::move(*name), std::move(*field), {}};
  // With a minimum of zero the repetition cannot fail for want of groups, so its outcome is not
  // tested. The take is still needed to move past the groups and keep the last failure as a
  // candidate.
  seq.take(repeat(in, seq.pos(), 0, bracket_group,
                  [&](std::vector<SliceSpec>&& group) { ref.slices.push_back(std::move(group)); }));
  return seq.succeed(std::move(ref));
}

Result<SyntaxValue> bool_literal(Input& in, std::size_t pos) {
  auto word = [](std::string_view text, bool value) {
    return [text, value](Input& i, std::size_t p) -> Result<SyntaxValue> {
      Result<Unit> matched = keyword(i, p, text);
      if (!matched) return failure<SyntaxValue>(std::move(matched.error()));
      return success(SyntaxValue{SyntaxValue::Bool{value}}, matched->pos, std::move(matched->alt));
    };
  };
  return choice<SyntaxValue>(in, pos, word("true", true), word("false", false));
}

Result<SyntaxValue> value_parser(Input& in, std::size_t pos) {
  // The alternatives begin with different characters: a sign or digit, a quote, "t" or "f", and
  // "$". No text can match two of them.
  return choice<SyntaxValue>(in, pos, number_literal, string_literal, bool_literal, var_value);
}

Result<SyntaxValue> padded_value(Input& in, std::size_t pos) {
  Sequence seq(pos);
  skip_padding(in, seq);
  Result<SyntaxValue> value = value_parser(in, seq.pos());
  if (!seq.pass(value)) return seq.fail<SyntaxValue>();
  skip_padding(in, seq);
  return seq.succeed(std::move(value->value));
}

Result<CompareOp> compare_operator(Input& in, std::size_t pos) {
  struct Operator {
    std::u32string_view text;
    CompareOp op;
  };
  // Two-character operators first, so that "<=" is never read as "<" followed by "=".
  static constexpr std::array<Operator, 6> kOperators = {{{U"==", CompareOp::Eq},
                                                          {U"!=", CompareOp::Ne},
                                                          {U"<=", CompareOp::Le},
                                                          {U">=", CompareOp::Ge},
                                                          {U"<", CompareOp::Lt},
                                                          {U">", CompareOp::Gt}}};
  // Each operator that does not match merges its failure here, so a value is present once the loop
  // ends. For "!x" the attempt at "!=" fails one character further than the others and decides the
  // error.
  Candidate failed;
  for (const Operator& op : kOperators) {
    Result<Unit> matched = text_token(in, pos, op.text);
    if (matched) return success(op.op, matched->pos);
    merge_failure(failed, matched.error());
  }
  return failure<CompareOp>(*failed);
}

// The trailing padding of the right operand belongs to the condition, so a text may end in spacing
// and still be read to its end.
Result<Condition> condition_parser(Input& in, std::size_t pos) {
  Sequence seq(pos);
  Result<SyntaxValue> left = padded_value(in, pos);
  if (!seq.pass(left)) return seq.fail<Condition>();
  skip_padding(in, seq);
  auto op = seq.take(compare_operator(in, seq.pos()));
  if (!op) return seq.fail<Condition>();
  skip_padding(in, seq);
  Result<SyntaxValue> right = padded_value(in, seq.pos());
  if (!seq.pass(right)) return seq.fail<Condition>();
  return seq.succeed(Condition{std::move(left->value), *op, std::move(right->value)});
}

// The slash is left out, so it ends a segment, whereas a point stays inside one, as in the version
// "1.2".
Result<char32_t> version_chars(Input& in, std::size_t pos) {
  return filter(in, pos, [](char32_t c) {
    return unicode::is_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.' || c == U'_';
  });
}

// The choice of "/" and "." written out: it is tried after every name of a call.
Result<char32_t> path_separator(Input& in, std::size_t pos) {
  if (!in.at_end(pos) && (in[pos] == U'/' || in[pos] == U'.')) return success(in[pos], pos + 1);
  Failure failed = expected_at(in, pos, U'/');
  failed.expect(U'.');
  return failure<char32_t>(failed);
}

Result<CallArg> call_argument(Input& in, std::size_t pos) {
  // A failed attempt at a named argument consumes nothing; the positional rule starts again at
  // pos.
  return choice<CallArg>(in, pos, named_argument, positional_argument);
}

// Joins with "/" whichever separator was written, so "pack.load" and "pack/load" give the same
// name. Points inside a segment stay as they are.
std::string join_call_path(std::string identifier, const std::vector<std::string>& segments) {
  for (const std::string& segment : segments) identifier.append("/").append(segment);
  return identifier;
}

// Keeps the written order within each group but not between them: (1, k=2, 3) gives the positional
// values 1 and 3 and the named pair k, 2. Repeated names are all kept, and a missing list gives
// the same result as an empty one.
std::pair<std::vector<SyntaxValue>, std::vector<std::pair<std::string, SyntaxValue>>> split_call_arguments(
    std::optional<std::vector<CallArg>> arguments) {
  std::pair<std::vector<SyntaxValue>, std::vector<std::pair<std::string, SyntaxValue>>> out;
  if (!arguments) return out;
  std::size_t named = 0;
  // Each test adds 0 or 1, and the count lets both vectors reserve their exact size before the
  // values are moved.
  for (const CallArg& argument : *arguments) named += std::holds_alternative<CallArg::Named>(argument.data);
  out.first.reserve(arguments->size() - named);
  out.second.reserve(named);
  for (CallArg& argument : *arguments) {
    if (auto* named = std::get_if<CallArg::Named>(&argument.data)) {
      out.second.emplace_back(std::move(named->name), std::move(named->value));
    } else {
      // std::get throws on any other alternative, so a further kind of argument would need its own
      // branch.
      out.first.push_back(std::move(std::get<CallArg::Positional>(argument.data).value));
    }
  }
  return out;
}

Result<ActionCallParts> action_call(Input& in, std::size_t pos) {
  Sequence seq(pos);
  auto span = identifier_span_into(in, seq);
  if (!span) return seq.fail<ActionCallParts>();
  auto first = seq.take(check_reserved_word(in, in.text(span->start, span->end), *span));
  if (!first) return seq.fail<ActionCallParts>();
  std::vector<std::string> segments;
  // A separator without a valid segment after it ends the name without failing the call. The
  // failed attempt is kept as a candidate, so "pack/if" can still report the reserved word.
  seq.take(repeat(in, seq.pos(), 0, name_segment,
                  [&](std::string&& segment) { segments.push_back(std::move(segment)); }));
  skip_padding(in, seq);
  // Padding may separate the name from its parentheses, and a call without parentheses is valid
  // too.
  auto arguments = seq.take(optional(in, seq.pos(), argument_list));
  skip_padding(in, seq);
  auto [positional, named] = split_call_arguments(std::move(*arguments));
  return seq.succeed(
      ActionCallParts{join_call_path(std::move(*first), segments), std::move(positional), std::move(named)});
}

std::expected<SyntaxValue, ParseError> parse_value_text(std::string_view text) {
  // value_parser reads no padding, so spacing around the value makes this fail, unlike
  // parse_condition_text.
  return parse_text<SyntaxValue>(text, value_parser);
}

std::expected<Condition, ParseError> parse_condition_text(std::string_view text) {
  return parse_text<Condition>(text, condition_parser);
}

std::expected<VarRef, ParseError> parse_var_ref_text(std::string_view text) {
  return parse_text<VarRef>(text, var_ref_parser);
}

std::expected<ActionCallParts, ParseError> parse_action_call_text(std::string_view text) {
  return parse_text<ActionCallParts>(text, action_call);
}

}  // namespace kestrix::parser
