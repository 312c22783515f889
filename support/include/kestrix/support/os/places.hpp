#pragma once

// Folders the system names for this process: the user's home folder and the folder of the
// running executable.

#include <filesystem>
#include <optional>

namespace kestrix {

// The user's home folder: HOME when it is set and not empty, else the home folder of the
// effective user's entry in the password database (none when it has no entry or names none).
std::optional<std::filesystem::path> home_folder();

// The folder of the running process's executable (for a Python extension: the interpreter's);
// nothing when the system does not tell.
std::optional<std::filesystem::path> executable_folder();

}  // namespace kestrix
