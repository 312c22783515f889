#include "verdicts.hpp"

namespace kestrix::cli::check_detail {

std::string escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string failed_line(std::string_view rest) {
  return "[bold red]✗ Check failed:[/] " + std::string(rest);
}

Diagnostic single_label(std::string code, std::string message, Span span, std::string label, std::string help) {
  Diagnostic diagnostic{std::move(code), std::move(message), span, {}, {}};
  diagnostic.labels.push_back({span, std::move(label), LabelColor::Red});
  diagnostic.help.push_back(std::move(help));
  return diagnostic;
}

CheckFailure diagnosed(Diagnostic diagnostic, std::vector<std::string> lines, std::string error) {
  CheckFailure failure{{}, {}, std::move(lines), std::move(error)};
  failure.diagnostics.push_back(std::move(diagnostic));
  return failure;
}

CheckFailure plain_error(std::string error) {
  return CheckFailure{{}, {}, {}, std::move(error)};
}

}  // namespace kestrix::cli::check_detail
