#pragma once

// Which search roots may hold native code the program loads.

#include <expected>
#include <filesystem>
#include <string>

namespace kestrix {

// Whether a search root may be used at all. An absolute root is the user's own setting (the
// environment, the home folder, the executable's folder) and may. A relative root lies under
// the working folder, which may be a place every local user can write, such as /tmp: it is used
// only when every folder it names there exists, belongs to this user or to root, and can be
// written by nobody else (by its group only when that is the owner's own group), the way a
// secure shell refuses a key file with loose modes. So nobody plants native code in a folder on
// someone else's search path.
bool is_trusted_root(const std::filesystem::path& root);

// Whether the file `relative` below `root` (such as "{pack}/{binary}") may be read from it: under
// an absolute root always; under a relative one, the root is trusted and every folder and the file
// on the way that exists is a folder or regular file (not a link) of the user's or root's that
// nobody else can write. So another user's pack folder inside the user's own target folder is
// never used. A missing part is no reason to distrust: reading it fails by itself.
bool is_trusted_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// The cache root a command is to use: an absolute one as it is; a relative one only when every
// folder it names that exists already is trusted as is_trusted_root says (the folders still
// missing are created by the command, as the user's own); otherwise "Refusing cache root {root}:
// below the working folder it must be your own and writable by nobody else".
std::expected<std::filesystem::path, std::string> trusted_cache_root(std::filesystem::path root);

}  // namespace kestrix
