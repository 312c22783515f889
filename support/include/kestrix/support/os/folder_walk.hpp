#pragma once

// Folders walked, listed and changed through descriptors: each folder is opened relative to its
// parent's descriptor without following a symbolic link, listed through its own descriptor, and
// its entries removed or created relative to it. A folder swapped for a link by someone else
// between two steps is therefore never entered; the walk meets the link itself and leaves it
// alone. Raw operating-system calls only; what the folders mean is the caller's business.
// Every failure is the system's error with its own text.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/support/os/file_descriptor.hpp"
#include "kestrix/support/os/os_error.hpp"

namespace kestrix {

// One entry of a folder with its own type: a link is a link, never what it points at.
struct FolderItem {
  enum class Kind { Folder, File, Link, Other };

  std::string name;
  Kind kind = Kind::Other;

  bool is_folder() const { return kind == Kind::Folder; }
  bool is_file() const { return kind == Kind::File; }
};

// Opens `path` as a folder. Links on the way are followed: the caller chose this path (a cache
// root may itself be a link).
std::expected<FileDescriptor, OsError> open_folder(const std::filesystem::path& path);

// Opens the entry `name` of `parent` as a folder, never following a link: a link or any other
// entry that is no folder gives ENOTDIR (ELOOP for a link on some systems).
std::expected<FileDescriptor, OsError> open_folder_at(const FileDescriptor& parent, const std::string& name);

// Whether open_folder_at failed because the entry is a link or no folder (or has gone).
bool is_not_a_folder(const OsError& error);

// Makes `root` when missing and opens it (following links: the caller chose it), then makes and
// opens each folder of `relative` below it relative to its parent, never following a link, so a
// folder another user swapped for a link is never entered: that ends the walk with `link` naming
// the path of the link (root joined with the parts walked).
std::expected<FileDescriptor, OsError> make_folders_below(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// The entries of the open folder, "." and ".." left out, in the file system's order; an entry
// gone between the listing and the look at its type is left out.
std::expected<std::vector<FolderItem>, OsError> list_folder_at(const FileDescriptor& folder);

// Removes the file or link `name` of `folder` (unlinkat); a link goes, its target stays.
std::expected<void, OsError> remove_file_at(const FileDescriptor& folder, const std::string& name);

// Removes the empty folder `name` of `folder`.
std::expected<void, OsError> remove_folder_at(const FileDescriptor& folder, const std::string& name);

}  // namespace kestrix
