#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/support/os/folders.hpp"

// The cache files a compiled pipeline was made from, each with its stamp, so that a kept compiled
// pipeline serves again only while compiling its text anew would find the same files, as the
// library cache serves a library only for the same snapshot. For every action the pipeline calls
// and every plugin it declares: the binary and the receipt in each search root up to the first that
// holds either (an earlier root that gains one would be taken instead); for every import: the
// prepared catalogs in the action roots the same way. Installing, replacing or removing any of them
// changes a stamp. A relative root is taken from the working folder, as compiling takes it.
namespace kestrix {

struct CompiledFiles {
  // Each path with its stamp; nothing where no file was there.
  std::vector<std::pair<std::filesystem::path, std::optional<FileStamp>>> files;

  // Whether every file is as it was stamped (the same list of files is then the one a compilation
  // would look at).
  bool unchanged() const;
};

// The files of `pipeline`, compiled against `paths`, as they are now; nothing when an action's
// receipt there no longer records the binary that was compiled (an install replaced it while the
// pipeline was compiled, so the stamps would stand for files it was not made from).
std::optional<CompiledFiles> compiled_files(const Pipeline& pipeline, const SearchPaths& paths);

}  // namespace kestrix
