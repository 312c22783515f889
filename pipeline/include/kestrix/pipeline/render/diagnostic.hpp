#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/pipeline/render/console.hpp"
#include "kestrix/pipeline/render/source_index.hpp"

// Coded source reports in the familiar compiler form:
//
//   error[E005]: Data type mismatch: ...
//    --> pipe.kest:3:10
//     |
//   3 | $img >> blur >> fft
//     |         ----    ^^^ Action 'fft' get_input_type() returned Tensor
//     |         |
//     |         Produces Image
//     |
//     = help: Insert an explicit conversion action ...
//
// The renderer knows nothing of pipelines: it draws labelled spans of one source text.
namespace kestrix::render {

// A half-open range [start, end) of byte offsets into the source. start == end marks a position
// (drawn as one caret); an end past the source is taken as the source's end.
struct SourceSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const SourceSpan&) const = default;
};

enum class Severity { Error, Warning };

// Red labels say what is wrong (underlined with ^), blue ones point at related places (with -).
enum class LabelColor { Red, Blue };

struct Label {
  SourceSpan span{};
  std::string message{};  // may be empty: the span is marked without text
  LabelColor color = LabelColor::Red;
};

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string code{};         // such as "E001"; empty: no code shown
  std::string message{};      // one line
  std::string source_name{};  // shown in the location line
  SourceSpan primary{};       // its start gives the location line
  std::vector<Label> labels{};
  std::vector<std::string> help{};  // each shown as "= help: ..."
};

// The byte span of the characters [start, end) of `source`, counting characters the way the
// parser does (each byte that starts no valid UTF-8 sequence is one character); positions past
// the end give the source's size.
SourceSpan span_from_characters(const SourceIndex& source, std::size_t start, std::size_t end);
SourceSpan span_from_characters(std::string_view source, std::size_t start, std::size_t end);

// The report as text, each line ending with a line break. Line numbers and the location's column
// are 1-based and count characters; a tab is drawn as 4 columns, a wide East Asian character as 2;
// a line ends at "\n" or "\r\n". Control characters in any text are drawn as U+FFFD, so neither
// the source nor a message can send escape sequences to the terminal. A line wider than 120 columns
// is drawn as a window of 120 columns from 40 characters before its first mark, with "..." where
// it is cut. With `styles` the parts are coloured with ANSI sequences, without it the text holds none.
// Many reports of one source share one index of it.
std::string render_diagnostic(const Diagnostic& diagnostic, const SourceIndex& source, bool styles);
std::string render_diagnostic(const Diagnostic& diagnostic, std::string_view source, bool styles);

// The same text written to `out`, coloured when the stream allows styles.
void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, const SourceIndex& source);
void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, std::string_view source);

}  // namespace kestrix::render
