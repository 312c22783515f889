#pragma once

// Which search roots may hold native code the program loads.

#include <filesystem>

namespace kestrix {

// Whether a search root may be used at all. An absolute root is the user's own setting (the
// environment, the home folder, the executable's folder) and may. A relative root lies under
// the working folder, which may be a place every local user can write, such as /tmp: it is used
// only when every folder it names there exists, belongs to this user or to root, and can be
// written by nobody else (by its group only when that is the owner's own group), the way a
// secure shell refuses a key file with loose modes. So nobody plants native code in a folder on
// someone else's search path.
bool is_trusted_root(const std::filesystem::path& root);

}  // namespace kestrix
