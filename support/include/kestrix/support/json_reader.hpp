#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A strict JSON reader for the typed records of the caches and of the release interface.
// It reads exactly one value (only JSON white space around it), limits nesting, and reports
// every refusal as "{message} at line {line} column {column}". Records are read field by field
// in document order: unknown keys are skipped, a repeated field is refused, missing fields are
// reported after the whole object, and a record may also be given as an array of its fields.
namespace kestrix::json {

// Containers nested deeper than this are refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Line from 1; column of the character in bytes from 1 (0 before the first character of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class Kind { Null, Boolean, Integer, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  Position begin;  // the value's first character
  Position end;    // its last character (closing quote or bracket, last digit)
  bool boolean = false;
  std::string text;  // a string's content, or a number as written
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeated keys kept
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quote
  Value value;
};

std::string message_at(std::string_view message, Position at);

// Parses one whole document.
std::expected<Value, std::string> parse(std::string_view text);

// "invalid type: {what the value is}, expected {expected}" at the value.
std::string invalid_type(const Value& value, std::string_view expected);

std::expected<std::string, std::string> read_string(const Value& value);
std::expected<bool, std::string> read_bool(const Value& value);

// Field readers that store a JSON string or boolean into `target`.
inline auto string_into(std::string& target) {
  return [&target](const Value& value) -> std::expected<void, std::string> {
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    target = std::move(*text);
    return {};
  };
}
inline auto bool_into(bool& target) {
  return [&target](const Value& value) -> std::expected<void, std::string> {
    auto flag = read_bool(value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    target = *flag;
    return {};
  };
}

// An object of string values; a key that occurs twice keeps its later value.
std::expected<std::map<std::string, std::string>, std::string> read_string_map(const Value& value);

// An array read element by element; the first refused element ends the read.
template <class T, class ReadElement>
std::expected<std::vector<T>, std::string> read_list(const Value& value, ReadElement&& read_element) {
  if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    std::expected<T, std::string> element = read_element(item);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

struct Field {
  std::string_view key;
  bool required = true;
  std::function<std::expected<void, std::string>(const Value&)> read;
};

enum class Form { ObjectOnly, ObjectOrArray };

// Reads a record named `expecting` (such as "struct Release"). The fields are listed in the
// order in which missing keys are reported, which is also the order of the array form.
std::expected<void, std::string> read_record(const Value& value, std::string_view expecting,
                                             std::span<const Field> fields, Form form);

// Parses a whole document and reads it with `read_value`.
template <class T, class ReadValue>
std::expected<T, std::string> read_document(std::string_view text, ReadValue&& read_value) {
  std::expected<Value, std::string> document = parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_value(*document);
}

}  // namespace kestrix::json
