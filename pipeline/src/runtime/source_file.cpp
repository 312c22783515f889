#include "kestrix/pipeline/runtime/source_file.hpp"

#include <cstdint>

#include "kestrix/support/os/files.hpp"
#include "kestrix/support/os/os_error.hpp"
#include "kestrix/support/utf8.hpp"

namespace kestrix {
namespace {

// Pipelines are written by hand or generated: hundreds of thousands of flows fit in tens of MiB.
// Compiling takes several times the text's size, so a larger file is refused before it is read.
constexpr std::uint64_t kMostPipelineBytes = std::uint64_t{256} << 20;

}  // namespace

std::expected<std::string, PipelineError> read_pipeline_file(const std::filesystem::path& path) {
  // The system would stop at the first NUL and open another file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(PipelineError::io("file name contained an unexpected NUL byte"));
  }
  // The operating-system layer's reader: a named pipe or a device is refused at once instead of
  // blocking or being read without end.
  auto text = read_text_file(path, kMostPipelineBytes);
  if (!text) {
    OsError& error = text.error();
    return std::unexpected(
        PipelineError::io(error.code ? os_error_text(error.code) : std::move(error.message)));
  }
  if (!utf8::is_valid(*text)) return std::unexpected(PipelineError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace kestrix
