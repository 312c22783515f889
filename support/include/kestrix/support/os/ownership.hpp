#pragma once

// Who owns a folder and who else may write it, the test before native code found there is trusted.

#include <filesystem>

namespace kestrix {

// Whether `path` is a folder that belongs to this user or to root and that nobody else can write
// (its group only when that group is the owner's own: the owner's primary group, with no other
// listed member), the way a secure shell refuses a key file with loose modes. A symbolic link of
// someone else's could point anywhere and is refused; one of this user's or root's is judged by
// the folder it points at. False when the path cannot be examined.
bool is_private_folder(const std::filesystem::path& path);

// What looking at one path on the way to native code found: a part that belongs to this user or
// to root and that nobody else can write (as for is_private_folder), nothing there (ENOENT), or
// anything else.
enum class PathTrust { Private, Missing, Untrusted };

// A folder, judged as is_private_folder judges it.
PathTrust folder_trust(const std::filesystem::path& path);
// The entry itself, never what a link points at: a private folder, or a private regular file when
// `file` is true.
PathTrust entry_trust(const std::filesystem::path& path, bool file);

}  // namespace kestrix
