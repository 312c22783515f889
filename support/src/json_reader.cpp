/*
 * Checks JSON text and reads values out of it in two passes. The first pass steps over the whole
 * document and gives the first fault with its line and column; after that a cursor moves over text
 * known to be well formed, so the readers ignore the scanner's status. The same scanner drives
 * both passes by moving the cursor it was given. Callers look at the kind, then take, skip or open
 * the value, and inside a container they alternate between asking for the next entry and consuming
 * it. On top of these steps stand a tree builder and typed readers for strings, booleans, string
 * maps and records.
 */
#include "kestrix/support/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hexadecimal digit, which hex4 turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII that a string holds as it is: no control, quote or backslash.
bool is_plain_in_string(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// The characters a number is written with; a checked number ends at the first other one.
bool is_number_character(char c) {
  // Wider than the grammar ("1-2" would pass), so it only finds the end of a number that number()
  // has already accepted.
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

using Status = std::expected<void, std::string>;

}  // namespace

// Checks and steps over the text at a cursor. The same steps check a whole document and, on a
// checked one, move a cursor over the values a record reads or skips; a string's content is
// decoded only where a caller asks for it.
class Scanner {
 public:
  // Holds a reference: every step moves the caller's cursor, so code that only wants to look must
  // scan a copy.
  explicit Scanner(Cursor& at) : at_(at) {}

  Status document() {
    if (auto ok = value(0); !ok) return ok;
    skip_whitespace();
    if (!done()) return fail_here("trailing characters");
    return {};
  }

  void skip_whitespace() {
    while (!done()) {
      char c = peek();
      // The one place where lines are counted. That is enough because a raw line feed inside a
      // string is refused as a control character. A CR LF pair counts as one line, since the
      // carriage return is stepped over as plain white space.
      if (c == '\n') {
        ++at_.pos_;
        ++at_.line_;
        at_.line_start_ = at_.pos_;
      } else if (text::is_format_white_space(c)) {
        ++at_.pos_;
      } else {
        return;
      }
    }
  }

  bool done() const { return at_.pos_ >= at_.text_.size(); }
  // Does not check for the end: ask done() first, unless the text is checked and a value or
  // closing bracket must still follow.
  char peek() const { return at_.text_[at_.pos_]; }
  // Steps over one character that is not a line feed.
  void step() { ++at_.pos_; }
  // Columns start at 1 and count bytes, not characters: position 7 on a line that starts at 5 is
  // column 3.
  Position here() const { return {at_.line_, at_.pos_ - at_.line_start_ + 1}; }

  // Checks and steps over the value at the cursor, `depth` containers deep.
  Status value(std::size_t depth) {
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return ident("null");
      case 't':
        return ident("true");
      case 'f':
        return ident("false");
      case '"':
        return string(nullptr);
      case '[':
        // A container at the top has depth 1, so kMaxDepth nested containers pass and the next one
        // is refused. This also bounds the recursion of this scanner and of build().
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        if (peek() == '-' || is_digit(peek())) return number();
        return fail_here("expected value");
    }
  }

  // Reads a string starting at its opening quote and steps over its closing quote; its content
  // is appended to `out` when one is given, whole characters until `out` holds `most` bytes.
  Status string(std::string* out, std::size_t most = std::string::npos) {
    step();
    while (true) {
      // Once the limit is reached, copying stops but scanning goes on to the closing quote, so the
      // cursor ends where a full read would leave it. It also keeps `most - out->size()` below
      // from wrapping around.
      if (out && out->size() >= most) out = nullptr;
      // Characters that stand for themselves go in as one run.
      const std::size_t run = at_.pos_;
      while (!done() && is_plain_in_string(peek())) step();
      if (out) out->append(at_.text_.substr(run, std::min(at_.pos_ - run, most - out->size())));
      if (done()) return fail_eof("EOF while parsing a string");
      char c = peek();
      auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        step();
        return {};
      }
      if (byte < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (byte >= 0x80) {
        const utf8::Decoded decoded = utf8::decode_next(at_.text_.substr(at_.pos_));
        if (!decoded.valid) return fail_here("invalid unicode code point");
        // A multi-byte character is appended whole even when it passes the limit: with 259 of 260
        // bytes filled, a three-byte character makes 262.
        if (out) out->append(at_.text_.substr(at_.pos_, decoded.length));
        at_.pos_ += decoded.length;
        continue;
      }
      step();  // the backslash of an escape
      if (done()) return fail_eof("EOF while parsing a string");
      char escape = peek();
      step();
      if (escape == 'u') {
        auto code_point = unicode_escape();
        if (!code_point) return std::unexpected(std::move(code_point.error()));
        if (out) utf8::append(*out, *code_point);
        continue;
      }
      const char unescaped = simple_escape(escape);
      if (unescaped == '\0') {
        // The letter was already stepped over; going back one makes the error point at it.
        --at_.pos_;
        return fail_here("invalid escape");
      }
      if (out) *out += unescaped;
    }
  }

 private:
  std::unexpected<std::string> fail_here(std::string_view message) const {
    return std::unexpected(message_at(message, here()));
  }
  // Where an unexpected end of input is reported: the last character that was read.
  std::unexpected<std::string> fail_eof(std::string_view message) const {
    return std::unexpected(message_at(message, at_.last_read()));
  }

  Status ident(std::string_view word) {
    // Stops after the last letter without looking further: in "nullx" the x is left for the
    // caller, which reports it as trailing characters or a missing separator.
    for (char expected : word) {
      if (done()) return fail_eof("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      step();
    }
    return {};
  }

  Status number() {
    if (peek() == '-') step();
    if (done()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_here("invalid number");
    // A leading zero must stand alone: "0", "-0.5" and "0e1" pass, "01" is refused at the 1.
    if (peek() == '0') {
      step();
      if (!done() && is_digit(peek())) return fail_here("invalid number");
    } else {
      while (!done() && is_digit(peek())) step();
    }
    if (!done() && peek() == '.') {
      step();
      if (done()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!done() && is_digit(peek())) step();
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      step();
      if (!done() && (peek() == '+' || peek() == '-')) step();
      if (done()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!done() && is_digit(peek())) step();
    }
    return {};
  }

  // The character a one-letter escape stands for, or NUL when the letter is no escape.
  static char simple_escape(char escape) {
    switch (escape) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return '\0';
    }
  }

  std::expected<std::uint32_t, std::string> hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (done()) return fail_eof("EOF while parsing a string");
      int digit = hex_value(peek());
      if (digit < 0) return fail_here("invalid escape");
      // "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233, which is U+00E9.
      value = value * 16 + static_cast<std::uint32_t>(digit);
      step();
    }
    return value;
  }

  // The code point of a \u escape whose "\u" has been read, a surrogate pair taken whole.
  std::expected<char32_t, std::string> unicode_escape() {
    auto unit = hex4();
    if (!unit) return std::unexpected(std::move(unit.error()));
    std::uint32_t cp = *unit;
    // The four digits are already consumed, so the fault is placed at the last character read
    // rather than at the one after it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_eof("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (done()) return fail_eof("EOF while parsing a string");
      // Both characters are checked before either is stepped over, so the error points just past
      // the first escape, and the bound keeps the look at the second one inside the text.
      if (peek() != '\\' || at_.pos_ + 1 >= at_.text_.size() || at_.text_[at_.pos_ + 1] != 'u')
        return fail_here("lone leading surrogate in hex escape");
      at_.pos_ += 2;
      auto low = hex4();
      if (!low) return std::unexpected(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail_eof("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    return static_cast<char32_t>(cp);
  }

  Status array(std::size_t depth) {
    // Tested before the bracket is stepped over, so the error points at the bracket that goes too
    // deep.
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    step();
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      step();
      return {};
    }
    while (true) {
      if (auto ok = value(depth); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing a list");
      if (peek() == ']') {
        step();
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      step();
      skip_whitespace();
      // Without this look ahead, "[1,]" would fail in value() as "expected value". When the text
      // ends after the comma, value() reports that itself.
      if (!done() && peek() == ']') return fail_here("trailing comma");
    }
  }

  Status object(std::size_t depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    step();
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      step();
      return {};
    }
    while (true) {
      if (peek() != '"') return fail_here("key must be a string");
      if (auto ok = string(nullptr); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      step();
      if (auto ok = value(depth); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') {
        step();
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      step();
      skip_whitespace();
      // Needed here, unlike in array(): the loop starts by peeking for the key's quote, which must
      // not happen past the end.
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') return fail_here("trailing comma");
    }
  }

  Cursor& at_;
};

namespace {

// A type message quotes this many characters of a string or number at most, and "…" after the
// quote when the value goes on: a value of 50 MB is named, not copied into the message.
constexpr std::size_t kQuotedCharacters = 64;

// `text` cut to kQuotedCharacters characters; whether anything was cut.
std::pair<std::string_view, bool> quoted_part(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size(); ++characters) {
    // Reached only when a 65th character exists, so a text of exactly 64 is returned whole and not
    // marked as cut.
    if (characters == kQuotedCharacters) return {text.substr(0, end), true};
    end += utf8::decode_next(text.substr(end)).length;
  }
  return {text, false};
}

// Enough bytes to hold one character more than is quoted.
constexpr std::size_t kQuotedBytes = (kQuotedCharacters + 1) * 4;

std::string describe_number(std::string_view kind, const std::string& number) {
  const auto [part, cut] = quoted_part(number);
  return fmt::format("{} `{}`{}", kind, part, cut ? "…" : "");
}

std::string describe_string(const std::string& content) {
  const auto [part, cut] = quoted_part(content);
  return fmt::format("string {}{}", text::quote(part), cut ? "…" : "");
}

// How a refused value is named in a type message.
std::string describe(Cursor at) {
  // `at` is a copy, so taking the value here leaves the caller's cursor in front of it.
  switch (at.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return fmt::format("boolean `{}`", at.take_boolean() ? "true" : "false");
    case Kind::Integer:
      return describe_number("integer", at.take_number(kQuotedBytes));
    case Kind::Float:
      return describe_number("floating point", at.take_number(kQuotedBytes));
    case Kind::String:
      return describe_string(at.take_string(kQuotedBytes));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Recurses once per nesting level; the check in open_document has already limited that depth.
// Members keep document order, and a repeated key gives a second member instead of replacing the
// first.
Value build(Cursor& at) {
  Value value;
  value.kind = at.kind();
  value.begin = at.begin();
  switch (value.kind) {
    case Kind::Null:
      at.skip();
      break;
    case Kind::Boolean:
      value.boolean = at.take_boolean();
      break;
    case Kind::Integer:
    case Kind::Float:
      value.text = at.take_number();
      break;
    case Kind::String:
      value.text = at.take_string();
      break;
    case Kind::Array:
      at.open();
      while (at.next()) value.items.push_back(build(at));
      break;
    case Kind::Object:
      at.open();
      while (at.next()) {
        // The reference stays valid through the nested build(), which fills the vectors of its own
        // value and not this one.
        Member& member = value.members.emplace_back();
        Key key = at.take_key();
        member.key = std::move(key.text);
        member.key_end = key.end;
        member.value = build(at);
      }
      break;
  }
  // Taken after the value is consumed; for a container the last next() has stepped over the
  // closing bracket, so the end includes it.
  value.end = at.last_read();
  return value;
}

}  // namespace

std::string message_at(std::string_view message, Position at) {
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

std::expected<Cursor, std::string> open_document(std::string_view text) {
  Cursor checked(text);
  if (auto ok = Scanner(checked).document(); !ok) return std::unexpected(std::move(ok.error()));
  // A fresh cursor at the start of the text, since the check has moved the other one to the end.
  return Cursor(text);
}

// The cursor's text has been checked whole, so the steps below cannot fail; their status is not
// looked at.

Kind Cursor::kind() const {
  // Works on a copy, so asking for the kind never moves the cursor, not even over white space.
  Cursor at = *this;
  Scanner scanner(at);
  scanner.skip_whitespace();
  switch (scanner.peek()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      break;
  }
  // The spelling decides, not the value: "100" is an Integer, while "1e2" and "1.0" are Floats.
  for (; !scanner.done() && is_number_character(scanner.peek()); scanner.step()) {
    const char c = scanner.peek();
    if (c == '.' || c == 'e' || c == 'E') return Kind::Float;
  }
  return Kind::Integer;
}

Position Cursor::begin() const {
  Cursor at = *this;
  Scanner scanner(at);
  scanner.skip_whitespace();
  return scanner.here();
}

std::string Cursor::invalid_type(std::string_view expected) const {
  return message_at(fmt::format("invalid type: {}, expected {}", describe(*this), expected), begin());
}

// The depth starts again at 0, which cannot exceed the limit: the value lay at least as deep when
// the whole document was checked.
void Cursor::skip() {
  (void)Scanner(*this).value(0);
}

std::string Cursor::take_string(std::size_t most_bytes) {
  Scanner scanner(*this);
  scanner.skip_whitespace();
  std::string out;
  (void)scanner.string(&out, most_bytes);
  return out;
}

bool Cursor::take_boolean() {
  Scanner scanner(*this);
  scanner.skip_whitespace();
  const bool flag = scanner.peek() == 't';
  // Steps over "true" (4 characters) or "false" (5); the value must be a boolean, as kind() tells.
  pos_ += flag ? 4 : 5;
  return flag;
}

std::string Cursor::take_number(std::size_t most_bytes) {
  Scanner scanner(*this);
  scanner.skip_whitespace();
  const std::size_t start = pos_;
  while (!scanner.done() && is_number_character(scanner.peek())) scanner.step();
  // Only the copy is cut to the limit; the cursor has passed the whole number.
  return std::string(text_.substr(start, std::min(pos_ - start, most_bytes)));
}

void Cursor::open() {
  Scanner scanner(*this);
  scanner.skip_whitespace();
  scanner.step();
}

// Moves to the next entry, or past the closing bracket with false. In "[1,2]" after open(): sees
// 1, true; after 1 is taken, steps over the comma, true; after 2, steps over the bracket, false.
// The caller must consume each entry in between, or the next call answers true again without
// moving. After false the cursor belongs to the enclosing container.
bool Cursor::next() {
  Scanner scanner(*this);
  scanner.skip_whitespace();
  if (scanner.peek() == ',') {
    scanner.step();
    scanner.skip_whitespace();
    return true;
  }
  if (scanner.peek() == ']' || scanner.peek() == '}') {
    scanner.step();
    return false;
  }
  return true;
}

Key Cursor::take_key() {
  // Braces evaluate left to right, so last_read() runs after the key is taken and gives the
  // position of its closing quote.
  Key key{take_string(), last_read()};
  Scanner scanner(*this);
  scanner.skip_whitespace();
  scanner.step();  // the colon
  return key;
}

std::expected<Value, std::string> parse(std::string_view text) {
  std::expected<Cursor, std::string> cursor = open_document(text);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return build(*cursor);
}

std::expected<std::string, std::string> read_string(Cursor& at) {
  // The kind is tested first because take_string assumes an opening quote; on a refusal the cursor
  // has not moved.
  if (at.kind() != Kind::String) return std::unexpected(at.invalid_type("a string"));
  return at.take_string();
}

std::expected<bool, std::string> read_bool(Cursor& at) {
  if (at.kind() != Kind::Boolean) return std::unexpected(at.invalid_type("a boolean"));
  return at.take_boolean();
}

std::expected<std::map<std::string, std::string>, std::string> read_string_map(Cursor& at) {
  if (at.kind() != Kind::Object) return std::unexpected(at.invalid_type("a map"));
  std::map<std::string, std::string> out;
  at.open();
  // A repeated name keeps its last value, unlike in read_record, which refuses a repeated field.
  // The first value that is no string ends the read.
  while (at.next()) {
    Key key = at.take_key();
    auto text = read_string(at);
    if (!text) return std::unexpected(std::move(text.error()));
    // Names come sorted from the catalog writer: the end is then the right place to look first.
    out.insert_or_assign(out.end(), std::move(key.text), std::move(*text));
  }
  return out;
}

std::expected<void, std::string> read_record(Cursor& at, std::string_view expecting,
                                             std::span<const Field> fields, Form form) {
  const Kind kind = at.kind();
  if (kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    at.open();
    while (at.next()) {
      const Key key = at.take_key();
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != key.text) ++index;
      if (index == fields.size()) {  // not a field of this record: stepped over unread
        at.skip();
        continue;
      }
      // Only the record's own fields are tested for duplicates; unknown keys may repeat. The error
      // points at the end of the second key, before its value is read.
      if (seen[index])
        return std::unexpected(message_at(fmt::format("duplicate field `{}`", key.text), key.end));
      seen[index] = true;
      // The field's reader must consume exactly its one value, since the next call of next()
      // expects a comma or the closing brace.
      if (auto ok = fields[index].read(at); !ok) return ok;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The first missing field in the order of `fields` is reported, at the closing brace that
      // next() has just stepped over.
      if (fields[i].required && !seen[i])
        return std::unexpected(message_at(fmt::format("missing field `{}`", fields[i].key), at.last_read()));
    }
    return {};
  }
  if (kind == Kind::Array && form == Form::ObjectOrArray) {
    at.open();
    // In array form the position names the field, so every element must be there, whether or not
    // the field is required.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // `i` is the number of elements found: two elements for three fields give "invalid length 2,
      // expected ... with 3 elements".
      if (!at.next()) {
        return std::unexpected(message_at(
            fmt::format("invalid length {}, expected {} with {} elements", i, expecting, fields.size()),
            at.last_read()));
      }
      if (auto ok = fields[i].read(at); !ok) return ok;
    }
    // next() has stepped over the comma, so begin() is the start of the first surplus element.
    if (at.next()) return std::unexpected(message_at("trailing characters", at.begin()));
    return {};
  }
  return std::unexpected(at.invalid_type(expecting));
}

}  // namespace kestrix::json
