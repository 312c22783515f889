/*
 * Turns diagnostics into a one-line text of code and message, and writes it to an output stream.
 */
#include "kestrix/pipeline/cli/render/diagnostic.hpp"

#include <algorithm>

namespace kestrix::cli::render {

// Both ends are clamped: 3 to 9 in a five-byte source becomes 3 to 5.
SourceSpan span_from_characters(std::string_view source, std::size_t start, std::size_t end) {
  return {std::min(start, source.size()), std::min(end, source.size())};
}

std::string render_diagnostic(const Diagnostic& diagnostic, std::string_view, bool) {
  return "error[" + diagnostic.code + "]: " + diagnostic.message + "\n";
}

void write_diagnostic(OutputStream& out, const Diagnostic& diagnostic, std::string_view source) {
  out.write(render_diagnostic(diagnostic, source, out.styles()));
}

}  // namespace kestrix::cli::render
