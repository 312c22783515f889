#pragma once

// Reading a pipeline file from disk for compiling, checking and preparing it.

#include <expected>
#include <filesystem>
#include <string>

#include "kestrix/core_types/pipeline_error.hpp"

namespace kestrix {

// The whole pipeline file as text, an Io error otherwise: a name holding a NUL byte ("file name
// contained an unexpected NUL byte"), a file that cannot be opened or read (the system's text), a
// file that is not a regular one such as a named pipe or a device ("{path} is not a regular
// file", at once), a file larger than 256 MiB ("{path} is larger than 256 MiB", at once when it
// states so, else as soon as the read passes the bound), one there is no memory for ("not enough
// memory while reading {path}"), text that is not valid UTF-8 ("stream did not contain valid
// UTF-8"), a read interrupted ("Interrupted"). The file is read to its end, whatever size it
// states: a file in /proc states none.
std::expected<std::string, PipelineError> read_pipeline_file(const std::filesystem::path& path);

}  // namespace kestrix
