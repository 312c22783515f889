#include "kestrix/support/json_reader.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> document() {
    Value value;
    if (auto ok = parse_value(value, 0); !ok) return std::unexpected(std::move(ok.error()));
    skip_whitespace();
    if (!done()) return fail_here("trailing characters");
    return value;
  }

 private:
  using Status = std::expected<void, std::string>;

  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  Position here() const { return {line_, pos_ - line_start_ + 1}; }
  // Where an unexpected end of input is reported: the last character that was read.
  Position last_read() const { return {line_, pos_ - line_start_}; }

  std::unexpected<std::string> fail_here(std::string_view message) const {
    return std::unexpected(message_at(message, here()));
  }
  std::unexpected<std::string> fail_eof(std::string_view message) const {
    return std::unexpected(message_at(message, last_read()));
  }

  void skip_whitespace() {
    while (!done()) {
      char c = peek();
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (text::is_format_white_space(c)) {
        ++pos_;
      } else {
        return;
      }
    }
  }

  Status parse_value(Value& out, std::size_t depth) {
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing a value");
    out.begin = here();
    switch (peek()) {
      case 'n':
        out.kind = Kind::Null;
        return parse_ident("null", out);
      case 't':
        out.kind = Kind::Boolean;
        out.boolean = true;
        return parse_ident("true", out);
      case 'f':
        out.kind = Kind::Boolean;
        out.boolean = false;
        return parse_ident("false", out);
      case '"':
        out.kind = Kind::String;
        return parse_string(out.text, out.end);
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number(out);
        return fail_here("expected value");
    }
  }

  Status parse_ident(std::string_view word, Value& out) {
    for (char expected : word) {
      if (done()) return fail_eof("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      ++pos_;
    }
    out.end = last_read();
    return {};
  }

  Status parse_number(Value& out) {
    std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    if (done()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_here("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (!done() && is_digit(peek())) return fail_here("invalid number");
    } else {
      while (!done() && is_digit(peek())) ++pos_;
    }
    if (!done() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (done()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!done() && is_digit(peek())) ++pos_;
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!done() && (peek() == '+' || peek() == '-')) ++pos_;
      if (done()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!done() && is_digit(peek())) ++pos_;
    }
    out.kind = is_float ? Kind::Float : Kind::Integer;
    out.text = std::string(text_.substr(start, pos_ - start));
    out.end = last_read();
    return {};
  }

  std::expected<std::uint32_t, std::string> parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (done()) return fail_eof("EOF while parsing a string");
      int digit = hex_value(peek());
      if (digit < 0) return fail_here("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  // Reads a string starting at its opening quote; `end` receives the closing quote's position.
  Status parse_string(std::string& out, Position& end) {
    ++pos_;
    while (true) {
      if (done()) return fail_eof("EOF while parsing a string");
      char c = peek();
      auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        end = here();
        ++pos_;
        return {};
      }
      if (byte < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (byte >= 0x80) {
        const utf8::Decoded decoded = utf8::decode_next(text_.substr(pos_));
        if (!decoded.valid) return fail_here("invalid unicode code point");
        out.append(text_.substr(pos_, decoded.length));
        pos_ += decoded.length;
        continue;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (done()) return fail_eof("EOF while parsing a string");
      char escape = peek();
      ++pos_;
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return std::unexpected(std::move(unit.error()));
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_eof("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (done()) return fail_eof("EOF while parsing a string");
            if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
              return fail_here("lone leading surrogate in hex escape");
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF) return fail_eof("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          --pos_;
          return fail_here("invalid escape");
      }
    }
  }

  Status parse_array(Value& out, std::size_t depth) {
    out.kind = Kind::Array;
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    ++pos_;
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      out.end = here();
      ++pos_;
      return {};
    }
    while (true) {
      Value& item = out.items.emplace_back();
      if (auto ok = parse_value(item, depth); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing a list");
      if (peek() == ']') {
        out.end = here();
        ++pos_;
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (!done() && peek() == ']') return fail_here("trailing comma");
    }
  }

  Status parse_object(Value& out, std::size_t depth) {
    out.kind = Kind::Object;
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    ++pos_;
    skip_whitespace();
    if (done()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      out.end = here();
      ++pos_;
      return {};
    }
    while (true) {
      if (peek() != '"') return fail_here("key must be a string");
      Member& member = out.members.emplace_back();
      if (auto ok = parse_string(member.key, member.key_end); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      if (auto ok = parse_value(member.value, depth); !ok) return ok;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') {
        out.end = here();
        ++pos_;
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (done()) return fail_eof("EOF while parsing an object");
      if (peek() == '}') return fail_here("trailing comma");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// How a refused value is named in a type message.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Kind::Integer:
      return fmt::format("integer `{}`", value.text);
    case Kind::Float:
      return fmt::format("floating point `{}`", value.text);
    case Kind::String:
      return "string " + text::quote(value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace

std::string message_at(std::string_view message, Position at) {
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

std::expected<Value, std::string> parse(std::string_view text) {
  return Parser(text).document();
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return message_at(fmt::format("invalid type: {}, expected {}", describe(value), expected), value.begin);
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (value.kind != Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

std::expected<std::map<std::string, std::string>, std::string> read_string_map(const Value& value) {
  if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const Member& member : value.members) {
    auto text = read_string(member.value);
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(member.key, std::move(*text));
  }
  return out;
}

std::expected<void, std::string> read_record(const Value& value, std::string_view expecting,
                                             std::span<const Field> fields, Form form) {
  if (value.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : value.members) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != member.key) ++index;
      if (index == fields.size()) continue;  // not a field of this record: skipped
      if (seen[index])
        return std::unexpected(message_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
      seen[index] = true;
      if (auto ok = fields[index].read(member.value); !ok) return ok;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i])
        return std::unexpected(message_at(fmt::format("missing field `{}`", fields[i].key), value.end));
    }
    return {};
  }
  if (value.kind == Kind::Array && form == Form::ObjectOrArray) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.items.size()) {
        return std::unexpected(message_at(fmt::format("invalid length {}, expected {} with {} elements",
                                                      value.items.size(), expecting, fields.size()),
                                          value.end));
      }
      if (auto ok = fields[i].read(value.items[i]); !ok) return ok;
    }
    if (value.items.size() > fields.size())
      return std::unexpected(message_at("trailing characters", value.items[fields.size()].begin));
    return {};
  }
  return std::unexpected(invalid_type(value, expecting));
}

}  // namespace kestrix::json
