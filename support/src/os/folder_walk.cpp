/*
 * Works on entries relative to an open folder, so that a step depends on the descriptor held and
 * not on the folder's path still leading to the same place. make_folders_below joins the pieces:
 * it opens the root by path, then makes and opens one part at a time, each folder serving as
 * parent of the next. Failures are returned as values built from errno, which must be read before
 * another call can change it.
 */
#include "kestrix/support/os/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "error_number.hpp"
#include "folder_calls.hpp"

namespace kestrix {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

FolderItem::Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return FolderItem::Kind::Folder;
  if (S_ISREG(mode)) return FolderItem::Kind::File;
  if (S_ISLNK(mode)) return FolderItem::Kind::Link;
  return FolderItem::Kind::Other;
}

// Closes the listing (and with it the duplicated descriptor it owns) once.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<FileDescriptor, OsError> open_folder(const std::filesystem::path& path) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_os_error());
  return folder;
}

// With O_NOFOLLOW a link at the end of `name` makes the open fail, even if it leads to a folder.
std::expected<FileDescriptor, OsError> open_folder_at(const FileDescriptor& parent, const std::string& name) {
  FileDescriptor folder(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_os_error());
  return folder;
}

// A link refused by open_folder_at may show up as either of the first two codes, so the code alone
// does not tell a link from a plain file.
bool is_not_a_folder(const OsError& error) {
  return error.code == std::errc::too_many_symbolic_link_levels || error.code == std::errc::not_a_directory ||
         error.code == std::errc::no_such_file_or_directory;
}

// False also when the entry is missing or cannot be examined.
bool is_link_at(const FileDescriptor& folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// An existing file or link also counts as success here. The mode 0777 is narrowed by the process's
// umask.
std::error_code make_folder_at(const FileDescriptor& parent, const std::string& name) {
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::expected<FileDescriptor, std::error_code> open_file_at(const FileDescriptor& folder,
                                                            const std::string& name, int flags, mode_t mode) {
  FileDescriptor file(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.is_open()) return std::unexpected(last_error());
  return file;
}

std::expected<std::vector<FolderItem>, OsError> list_folder_at(const FileDescriptor& folder) {
  // The listing reads through a duplicate, which shares the folder's position: rewound first, so
  // the folder can be listed again.
  const int duplicate = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::unexpected(last_os_error());
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(duplicate));
  // fdopendir takes over the descriptor only on success; after a failure it must be closed here,
  // and the error saved first because close may change errno.
  if (!listing) {
    OsError error = last_os_error();
    ::close(duplicate);
    return std::unexpected(std::move(error));
  }
  ::rewinddir(listing.get());
  std::vector<FolderItem> items;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end: only
    // a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Asked without following links, so a link is listed as a Link whatever it points to.
    if (::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return std::unexpected(last_os_error());
    }
    items.push_back({std::string(name), kind_of(info.st_mode)});
  }
  return items;
}

// Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
std::expected<void, OsError> remove_file_at(const FileDescriptor& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return std::unexpected(last_os_error());
  return {};
}

// The system refuses a folder that still has entries.
std::expected<void, OsError> remove_folder_at(const FileDescriptor& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_os_error());
  return {};
}

// For root "/a" and relative "b/c", "/a" is created and opened by path, then "b" is made and
// opened in it, then "c" in "b", whose descriptor is returned. An empty `relative` returns the
// root itself.
std::expected<FileDescriptor, OsError> make_folders_below(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return std::unexpected(os_error(error));
  auto folder = open_folder(root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path walked = root;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.native();
    walked /= part;
    if (std::error_code made = make_folder_at(*folder, name); made) return std::unexpected(os_error(made));
    auto next = open_folder_at(*folder, name);
    // Only a link fills in `link`, with the path walked so far, such as "/a/b".
    if (!next && is_link_at(*folder, name)) next.error().link = walked;
    if (!next) return std::unexpected(std::move(next.error()));
    folder = std::move(next);
  }
  return std::move(*folder);
}

}  // namespace kestrix
