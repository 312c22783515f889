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
//
// A document is checked whole before any record is read from it, so a syntax fault anywhere
// wins over a fault of a record. Records are then read through a Cursor that walks the checked
// text: what a record does not name is stepped over without being built, so reading an answer
// costs the records it fills and little more, however much else the answer holds.
namespace kestrix::json {

// Containers nested deeper than this are refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Line from 1; column of the character in bytes from 1 (0 before the first character of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class Kind { Null, Boolean, Integer, Float, String, Array, Object };

std::string message_at(std::string_view message, Position at);

// An object member's key as a cursor reads it.
struct Key {
  std::string text;
  Position end;  // the key's closing quote
};

class Cursor;

// Checks the syntax of one whole document and opens a cursor on its value.
std::expected<Cursor, std::string> open_document(std::string_view text);

// Walks the values of a checked document in order. Each call reads or steps over the value at
// the cursor; the callers below check a value's kind before they take it.
class Cursor {
 public:
  // The kind of the value at the cursor, and where it begins.
  Kind kind() const;
  Position begin() const;
  // The last character read: after a value, its closing quote or bracket or its last character.
  Position last_read() const { return {line_, pos_ - line_start_}; }

  // "invalid type: {what the value at the cursor is}, expected {expected}" at the value. A string
  // or number is quoted up to its 64th character, then "…" follows the quote.
  std::string invalid_type(std::string_view expected) const;

  // Steps over the value at the cursor, whatever it is, without building it.
  void skip();
  // A string's content, or a number as written; of a longer one, whole characters up to
  // `most_bytes` bytes (the value is stepped over all the same).
  std::string take_string(std::size_t most_bytes = std::string::npos);
  bool take_boolean();
  std::string take_number(std::size_t most_bytes = std::string::npos);

  // Containers: open() enters the array or object at the cursor. next() moves to its next item
  // or member and says whether there is one; at the end it steps over the closing bracket (whose
  // position last_read() then gives). In an object, take_key() reads a member's key and its colon,
  // leaving the cursor at the member's value.
  void open();
  bool next();
  Key take_key();

 private:
  friend class Scanner;
  friend std::expected<Cursor, std::string> open_document(std::string_view text);
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// A document built whole as a tree of values, every member included. The record readers below
// never build one; it serves callers that need the whole document.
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

std::expected<Value, std::string> parse(std::string_view text);

std::expected<std::string, std::string> read_string(Cursor& at);
std::expected<bool, std::string> read_bool(Cursor& at);

// Field readers that store a JSON string or boolean into `target`.
inline auto string_into(std::string& target) {
  return [&target](Cursor& at) -> std::expected<void, std::string> {
    auto text = read_string(at);
    if (!text) return std::unexpected(std::move(text.error()));
    target = std::move(*text);
    return {};
  };
}
inline auto bool_into(bool& target) {
  return [&target](Cursor& at) -> std::expected<void, std::string> {
    auto flag = read_bool(at);
    if (!flag) return std::unexpected(std::move(flag.error()));
    target = *flag;
    return {};
  };
}

// An object of string values; a key that occurs twice keeps its later value.
std::expected<std::map<std::string, std::string>, std::string> read_string_map(Cursor& at);

// An array read element by element; the first refused element ends the read. The items are read
// twice: once to find a refused one and count the others, then into room made for exactly that
// many. A long list of items that are no records (`0,` takes two bytes where a record takes tens)
// so never has room made for it, and a long list of records never holds spare room, nor two
// copies of itself while growing.
template <class T, class ReadElement>
std::expected<std::vector<T>, std::string> read_list(Cursor& at, ReadElement&& read_element) {
  if (at.kind() != Kind::Array) return std::unexpected(at.invalid_type("a sequence"));
  std::size_t count = 0;
  Cursor first_pass = at;
  first_pass.open();
  for (; first_pass.next(); ++count) {
    std::expected<T, std::string> element = read_element(first_pass);
    if (!element) return std::unexpected(std::move(element.error()));
  }
  std::vector<T> out;
  out.reserve(count);
  at.open();
  while (at.next()) {
    std::expected<T, std::string> element = read_element(at);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

struct Field {
  std::string_view key;
  bool required = true;
  std::function<std::expected<void, std::string>(Cursor&)> read;
};

enum class Form { ObjectOnly, ObjectOrArray };

// Reads a record named `expecting` (such as "struct Release"). The fields are listed in the
// order in which missing keys are reported, which is also the order of the array form.
std::expected<void, std::string> read_record(Cursor& at, std::string_view expecting,
                                             std::span<const Field> fields, Form form);

// Checks a whole document and reads its value with `read_value`.
template <class T, class ReadValue>
std::expected<T, std::string> read_document(std::string_view text, ReadValue&& read_value) {
  std::expected<Cursor, std::string> cursor = open_document(text);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return read_value(*cursor);
}

}  // namespace kestrix::json
