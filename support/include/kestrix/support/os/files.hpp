#pragma once

// Reading and writing whole files: a reader that takes nothing but a regular file and never more
// than its size, and atomic replacement. Every file the program reads or writes through a path
// (cache files, pipeline files) goes through here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

using Bytes = std::vector<std::uint8_t>;

// Opens a file for reading without ever blocking, and only when it is a regular file: a FIFO,
// device or socket is refused with "{path} is not a regular file" (a folder with the system's
// "Is a directory"). Links are followed. Other failures are the operating system's error text.
std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path);

// The whole content of an open file, read from its start; at most the size the file had when
// this began.
std::expected<Bytes, std::string> read_open_file(const FileDescriptor& file);

// open_regular_file, then read_open_file.
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// read_file's whole content as a text (bytes, not checked for UTF-8), for a caller that reports a
// system error in a form of its own: the error's code is the operating system's, or none when the
// file is there but is not a regular file; its message is the text read_file would give either way.
std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path);

// Replaces the file's whole content: a temporary ".tmp" file in the destination folder is
// written, flushed to stable storage and renamed over the destination, so readers see either
// the old or the complete new file. On failure the destination is untouched and the temporary
// file is removed.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// write_atomically for a file below `root` (a cache root): every folder from the root down to
// the file's is made when missing and opened relative to its parent without following a link, and
// the file is written and renamed relative to its folder's descriptor, so a folder swapped for a
// link by someone who can write below the root is refused ("Refusing folder {path}: it is a
// symbolic link"), never written through. The root itself may be a link (the user's choice).
std::expected<void, std::string> write_atomically_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes);
std::expected<void, std::string> write_atomically_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& path,
                                                        std::string_view bytes);

// Whether `name` is one of write_atomically's temporary files (".tmp" and six letters or digits),
// which an interrupted write leaves behind.
bool is_temporary_file_name(std::string_view name);

}  // namespace kestrix
