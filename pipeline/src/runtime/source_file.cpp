#include "kestrix/pipeline/runtime/source_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "kestrix/support/os_error.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {
namespace {

using FileHandle = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

std::expected<std::string, PipelineError> read_pipeline_file(const std::filesystem::path& path) {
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
  if (!utf8::is_valid(text)) return std::unexpected(PipelineError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace kestrix
