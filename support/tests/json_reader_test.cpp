/*
 * Pins down the JSON reader's results and the exact wording and position of its errors. The first
 * tests call parse and inspect the value tree; the record tests go through read_pair, which binds
 * two string fields to a small struct, and the last one reads a string map. Most refusals are
 * tables of input and full message, so a change in wording, column counting or the order in which
 * faults are found shows up here.
 */
#include "kestrix/support/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kestrix::json {
namespace {

TEST(JsonParse, RefusesMalformedDocumentsWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns count from 1, and a fault is placed at the offending character: in "[1 2]"
  // the 2 is column 4. At the end of input the column is that of the last character read, hence 0
  // for an empty text or just after a newline. A missing comma is noticed only at the next token,
  // so it may be reported a line later. Overlong forms and encoded surrogates are refused at their
  // first byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"[\r\n1,\r\n  ]", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) {
    // The ASSERT ends the test at the first input that parses, because error() may only be read
    // when there is no value; a wrong message lets the remaining cases run.
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(JsonParse, ReadsValuesWithPositions) {
  auto parsed = parse(
      " {\"s\": \"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\xc3\xa9\",\n \"n\": [-1.5e3, 0, true, null, {}]} "
      "\r\n\t");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->kind, Kind::Object);
  ASSERT_EQ(parsed->members.size(), 2u);
  EXPECT_EQ(parsed->members[0].key, "s");
  // The pair d83d de00 joins into U+1F600, the four bytes F0 9F 98 80. The escaped and the raw é
  // end up as the same two bytes, C3 A9.
  EXPECT_EQ(parsed->members[0].value.text, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  const Value& list = parsed->members[1].value;
  ASSERT_EQ(list.kind, Kind::Array);
  ASSERT_EQ(list.items.size(), 5u);
  EXPECT_EQ(list.items[0].kind, Kind::Float);
  // A number keeps its spelling from the source and is not normalised to 1500.
  EXPECT_EQ(list.items[0].text, "-1.5e3");
  EXPECT_EQ(list.items[1].kind, Kind::Integer);
  EXPECT_EQ(list.items[2].kind, Kind::Boolean);
  EXPECT_TRUE(list.items[2].boolean);
  EXPECT_EQ(list.items[3].kind, Kind::Null);
  EXPECT_EQ(list.items[4].kind, Kind::Object);
  EXPECT_EQ(list.begin.line, 2u);
  // On the second line the space, "n", the colon and another space fill columns 1 to 6, so the
  // bracket is at 7.
  EXPECT_EQ(list.begin.column, 7u);
  EXPECT_EQ(parsed->end.line, 2u);
  // The end is the column of the closing brace itself; the white space after it does not count.
  EXPECT_EQ(parsed->end.column, 34u);
}

TEST(JsonParse, LimitsNestingDepth) {
  std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());
  std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto refused = parse(too_deep);
  ASSERT_FALSE(refused.has_value());
  // The column is that of the first bracket over the limit and is written out, so a change of
  // kMaxDepth needs a change here too.
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 129");
  // Objects count as levels too, and skipped values are not exempt.
  std::string deep_objects;
  // The <= opens kMaxDepth + 1 objects, one more than allowed, and the next line closes as many.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep_objects += "{\"k\":";
  deep_objects += "1" + std::string(kMaxDepth + 1, '}');
  ASSERT_FALSE(parse(deep_objects).has_value());
  EXPECT_TRUE(parse(deep_objects).error().starts_with("recursion limit exceeded"));
  // A very deep document fails quickly instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

// A two-field record like a plugin requirement.
struct Pair {
  std::string name;
  std::string version;
};

// Reads a Pair through the record reader. Each field carries a setter that writes straight into
// the local pair, which therefore has to outlive the read_record call. The first error is passed
// on unchanged.
std::expected<Pair, std::string> read_pair(std::string_view text, Form form = Form::ObjectOrArray) {
  return read_document<Pair>(text, [form](Cursor& at) -> std::expected<Pair, std::string> {
    Pair pair;
    auto into = [](std::string& target) {
      return [&target](Cursor& v) -> std::expected<void, std::string> {
        auto s = read_string(v);
        if (!s) return std::unexpected(s.error());
        target = *s;
        return {};
      };
    };
    // The order matters for the array form, where elements are matched to fields by position: name
    // first, then version.
    const std::array fields{Field{"name", true, into(pair.name)}, Field{"version", true, into(pair.version)}};
    // The name given here is what the messages print after "expected".
    if (auto ok = read_record(at, "struct Pair", fields, form); !ok) return std::unexpected(ok.error());
    return pair;
  });
}

TEST(JsonRecord, ReadsObjectsInAnyOrderSkippingUnknownKeys) {
  // The unknown key appears twice, with different kinds of value: repeats are refused only for
  // known fields.
  auto pair =
      read_pair(R"({"extra": {"deep": [1, {"x": null}]}, "version": "^1", "extra": 5, "name": "cv"})");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->name, "cv");
  EXPECT_EQ(pair->version, "^1");

  auto from_array = read_pair(R"(["cv", "^1"])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->name, "cv");
  EXPECT_EQ(from_array->version, "^1");
}

TEST(JsonRecord, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name": "x"})", "missing field `version` at line 1 column 13"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {"{\"name\": \"x\",\n \"name\": \"y\", \"version\": \"1\"}",
       "duplicate field `name` at line 2 column 7"},
      {R"({"name": 5, "version": "1"})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"name": 1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
      {R"({"name": true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"name": []})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"name": {}})", "invalid type: map, expected a string at line 1 column 10"},
      {R"("text")", "invalid type: string \"text\", expected struct Pair at line 1 column 1"},
      {R"("a\"b\n\u0000\u200b")",
       R"(invalid type: string "a\"b\n\0\u{200b}", expected struct Pair at line 1 column 1)"},
      {R"(7)", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"([1, "b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      // A type fault earlier in the document is reported before a duplicate later on.
      {R"({"name": 1, "name": "x"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      // Syntax faults anywhere win over record faults.
      {R"({"name": "x"} {)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto pair = read_pair(c.text);
    ASSERT_FALSE(pair.has_value()) << c.text;
    EXPECT_EQ(pair.error(), c.error) << c.text;
  }
  // With ObjectOnly the same array is refused for its type, at its opening bracket, before its
  // elements matter.
  auto object_only = read_pair(R"(["a", "b"])", Form::ObjectOnly);
  ASSERT_FALSE(object_only.has_value());
  EXPECT_EQ(object_only.error(), "invalid type: sequence, expected struct Pair at line 1 column 1");
}

// A type message quotes a string or number up to its 64th character, then "…" after the quote:
// a value of megabytes gives a short line.
TEST(JsonRecord, ATypeMessageQuotesAShortPrefixOfTheValue) {
  // std::string's own constructor repeats a single char; the pieces here may be several bytes
  // long, such as é or an escape.
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string x64 = repeat("x", 64);
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The limit counts decoded characters, not bytes or what is printed: 64 é take 128 bytes, and 64
  // newlines print as 128 characters. Exactly 64 gets no ellipsis. In a number the sign and the
  // point count too, so "-0." leaves room for 61 digits, and the value is still called floating
  // point though its exponent is cut.
  const Case cases[] = {
      {'"' + x64 + '"', "string \"" + x64 + '"'},
      {'"' + x64 + "y\"", "string \"" + x64 + "\"…"},
      {'"' + std::string(5'000'000, 'x') + '"', "string \"" + x64 + "\"…"},
      {'"' + repeat("\u00e9", 100) + '"', "string \"" + repeat("\u00e9", 64) + "\"…"},
      {'"' + repeat("\\n", 65) + '"', "string \"" + repeat("\\n", 64) + "\"…"},
      {'"' + repeat("x", 63) + "\\u00e9\\ud83d\\ude00\"", "string \"" + repeat("x", 63) + "\u00e9\"…"},
      {'1' + repeat("0", 63), "integer `1" + repeat("0", 63) + '`'},
      {'1' + std::string(5'000'000, '0'), "integer `1" + repeat("0", 63) + "`…"},
      {"-0." + repeat("5", 100) + "e7", "floating point `-0." + repeat("5", 61) + "`…"},
  };
  for (const auto& c : cases) {
    auto pair = read_pair(c.text);
    ASSERT_FALSE(pair.has_value());
    // The input is cut to 100 bytes in the failure output, since some cases are megabytes long.
    EXPECT_EQ(pair.error(), "invalid type: " + c.quoted + ", expected struct Pair at line 1 column 1")
        << c.text.substr(0, 100);
  }
}

TEST(JsonRecord, StringMapsKeepTheLaterOfRepeatedKeys) {
  // Unlike a record's known fields, a repeated key is accepted here and the later value wins: b
  // ends as 3.
  auto map = read_document<std::map<std::string, std::string>>(R"({"b": "2", "a": "1", "b": "3"})",
                                                               [](Cursor& v) { return read_string_map(v); });
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  auto bad = read_document<std::map<std::string, std::string>>(R"({"a": 1})",
                                                               [](Cursor& v) { return read_string_map(v); });
  ASSERT_FALSE(bad.has_value());
  // The position is that of the value, not of its key: the 1 is the seventh character.
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a string at line 1 column 7");
}

}  // namespace
}  // namespace kestrix::json
