#pragma once

#include <filesystem>
#include <optional>

namespace kestrix::runtime_detail {

// The folder of the running process's executable (for a Python extension: the interpreter's).
std::optional<std::filesystem::path> executable_dir();

// "", "../", ... "../../../../": the working folder and its first four parents.
inline constexpr const char* kParentPrefixes[] = {"", "../", "../../", "../../../", "../../../../"};

}  // namespace kestrix::runtime_detail
