#pragma once

#include <expected>
#include <string>

#include "kestrix/pipeline/verifier/pipeline_error.hpp"

namespace kestrix {

// The whole pipeline file as text, or an I/O error: the operating system's text of a failure to
// open or read it ("{message} (os error {code})", a folder included), or "stream did not contain
// valid UTF-8". The path is a file name as given; one holding a NUL byte is refused.
std::expected<std::string, PipelineError> read_pipeline_file(const std::string& path);

}  // namespace kestrix
