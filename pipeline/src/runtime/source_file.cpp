#include "kestrix/pipeline/runtime/source_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "kestrix/support/utf8.hpp"

namespace kestrix {
namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

using FileHandle = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

std::expected<std::string, PipelineError> read_pipeline_file(const std::string& path) {
  // The C library would stop at the first NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(PipelineError::io("file name contained an unexpected NUL byte"));
  }
  errno = 0;
  FileHandle file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(PipelineError::io(os_error_text(errno)));
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, count);
    if (count < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(PipelineError::io(os_error_text(errno)));
      break;
    }
  }
  // Strict: no overlong forms, no surrogates, as the interpreter's own decoder.
  if (!utf8::is_valid(text)) return std::unexpected(PipelineError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace kestrix
