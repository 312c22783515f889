#include "source_spans.hpp"

#include <optional>

#include "kestrix/support/unicode.hpp"
#include "kestrix/support/utf8.hpp"
#include "kestrix/support/white_space.hpp"

namespace kestrix::cli {
namespace {

// What continues a word for the span search: "_" or a letter or digit of any script.
bool is_unicode_word_char(char32_t c) {
  return c == U'_' || unicode::is_alphanumeric(c);
}

// The character that starts at `at`, or none at the end of the source.
std::optional<char32_t> char_at(std::string_view source, std::size_t at) {
  if (at >= source.size()) return std::nullopt;
  return utf8::decode_next(source.substr(at)).code_point;
}

// The character that ends just before `at`, or none at the start of the source.
std::optional<char32_t> char_before(std::string_view source, std::size_t at) {
  if (at == 0) return std::nullopt;
  // A UTF-8 sequence is at most four bytes: try the starts from the nearest back.
  for (std::size_t back = 1; back <= 4 && back <= at; ++back) {
    const utf8::Decoded decoded = utf8::decode_next(source.substr(at - back));
    if (decoded.valid && decoded.length == back) return decoded.code_point;
  }
  return utf8::kReplacement;
}

bool matches_at(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char have = text[at + i];
    if (have == name[i] || (name[i] == '/' && have == '.')) continue;
    return false;
  }
  return true;
}

std::optional<std::size_t> find_from(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = from; at + name.size() <= text.size(); ++at) {
    if (matches_at(text, at, name)) return at;
  }
  return std::nullopt;
}

bool is_comment_line(std::string_view line) {
  const std::string_view body = text::trim_white_space(line);
  return body.starts_with("#") || body.starts_with("//");
}

bool accepted(std::string_view source, std::string_view name, std::size_t at) {
  const auto after = char_at(source, at + name.size());
  const bool ends_word = !after || !is_unicode_word_char(*after);
  if (name.starts_with('$')) return ends_word;
  const auto before = char_before(source, at);
  return ends_word && (!before || !is_unicode_word_char(*before));
}

}  // namespace

render::SourceSpan find_name_span(std::string_view source, std::string_view name) {
  if (!name.empty()) {
    std::size_t line_start = 0;
    while (line_start < source.size()) {
      const std::size_t newline = source.find('\n', line_start);
      const std::size_t full_end = newline == std::string_view::npos ? source.size() : newline + 1;
      std::string_view line = source.substr(
          line_start, (newline == std::string_view::npos ? source.size() : newline) - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_comment_line(line)) {
        std::size_t from = 0;
        while (auto found = find_from(line, name, from)) {
          const std::size_t at = line_start + *found;
          if (accepted(source, name, at)) return {at, at + name.size()};
          from = *found + name.size();
        }
      }
      line_start = full_end;
    }
    if (auto anywhere = find_from(source, name, 0)) return {*anywhere, *anywhere + name.size()};
  }
  if (source.empty()) return {0, 0};
  // The first character as a whole, also when it takes more than one byte.
  const utf8::Decoded first = utf8::decode_next(source);
  return {0, first.valid ? first.length : std::size_t{1}};
}

}  // namespace kestrix::cli
