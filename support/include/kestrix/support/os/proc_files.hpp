#pragma once

// Files of the kernel's process file system (/proc) read to judge the machine, such as the count of
// threads ready to run. Such a read must never wait: a name under /proc may be covered by something
// else (a named pipe bind-mounted over it, or a file served by a user-space file system, as some
// containers serve /proc files), whose opening or reading can wait for good. So a file is opened
// without waiting and kept only when it is a regular file of the process file system itself;
// anything mounted over the name is refused without being opened, where the system can tell.

#include <optional>
#include <span>
#include <string_view>

#include "kestrix/support/os/file_descriptor.hpp"

namespace kestrix {

// Opens `name`, a path beneath /proc without links or "..", such as "loadavg" or
// "12/task/14/stat", for reading: nothing when there is no such file, or when it is anything but a
// regular file of the process file system.
std::optional<FileDescriptor> open_proc_file(const char* name) noexcept;

// Reads a file from open_proc_file from its start into `buffer`, without waiting: the bytes read,
// or nothing when the read fails, would wait or reads nothing.
std::optional<std::string_view> read_proc_file(int fd, std::span<char> buffer) noexcept;

}  // namespace kestrix
