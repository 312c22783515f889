#pragma once

// The raw calls made relative to an open folder that only this layer's own walks and writes use.

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>

#include "kestrix/support/os/file_descriptor.hpp"

namespace kestrix {

// Whether the entry `name` of `folder` is a symbolic link itself.
bool is_link_at(const FileDescriptor& folder, const std::string& name);

// Creates the folder `name` in `parent` unless an entry of that name exists (the caller opens it
// with open_folder_at to learn what it is).
std::error_code make_folder_at(const FileDescriptor& parent, const std::string& name);

// Opens or creates the file `name` in `folder` with the open(2) `flags` (O_NOFOLLOW and O_CLOEXEC
// added), never through a link.
std::expected<FileDescriptor, std::error_code> open_file_at(const FileDescriptor& folder,
                                                            const std::string& name, int flags, mode_t mode);

}  // namespace kestrix
