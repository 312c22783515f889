#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix {

// The whole pipeline file as text. Failing to open or read it, or text that is not valid UTF-8
// ("stream did not contain valid UTF-8"), is an Io error.
std::expected<std::string, PipelineError> read_pipeline_file(const std::filesystem::path& path);

}  // namespace kestrix
