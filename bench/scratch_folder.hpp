#pragma once

// A fresh folder for one benchmark's files.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrix::bench {

// A fresh folder under the system's temporary folder, removed with everything in it; its path is
// empty when none could be made.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrix::bench
