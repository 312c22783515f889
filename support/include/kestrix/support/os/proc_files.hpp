#pragma once

// Files of the kernel's process file system (/proc) read to judge what the pool's threads may get,
// such as whether a thread waits or how much of the machine's processor time goes idle. Such a read must
// never wait: a name under /proc may be covered by something else (a named pipe bind-mounted over it, or a
// file served by a user-space file system, as some containers serve /proc files), whose opening or reading
// can wait for good. So a file is opened without waiting and kept only when it is a regular file of the
// process file system itself; anything mounted over the name is refused without being opened, where the
// system can tell.
//
// No descriptor is kept from one call to the next, not even one of /proc itself: a program may close
// descriptors it did not open (start-up code that closes what it inherited) and reuse their numbers,
// and a library must never read or close the program's files in their place.

#include <optional>
#include <span>
#include <string_view>

#include "kestrix/support/os/file_descriptor.hpp"

namespace kestrix {

// Opens `name`, a path beneath /proc without "..", such as "stat", "thread-self/stat" or
// "self/task/14/stat", for reading: nothing when there is no such file, or when it is anything but a
// regular file of the process file system. "self" and "thread-self" name the calling process and
// thread as this /proc numbers them.
std::optional<FileDescriptor> open_proc_file(const char* name) noexcept;

// Reads a file from open_proc_file from its start into `buffer`, without waiting: the bytes read,
// or nothing when the read fails, would wait or reads nothing.
std::optional<std::string_view> read_proc_file(int fd, std::span<char> buffer) noexcept;

// The calling thread's id as /proc numbers it: in a pid namespace without a /proc of its own, that
// of the namespace /proc was mounted in, not the one the system tells the thread. Nothing where
// /proc does not show the thread.
std::optional<int> this_thread_id_in_proc() noexcept;

}  // namespace kestrix
