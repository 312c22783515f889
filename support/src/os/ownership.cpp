#include "kestrix/support/os/ownership.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace kestrix {
namespace {

bool owned_by_user_or_root(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Nobody but the owner can write it: not other users, and its group only when that group is
// the owner's own (its primary group, with no other listed member).
bool writable_by_owner_only(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return false;
  if ((info.st_mode & S_IWGRP) == 0) return true;
  std::vector<char> buffer(16384);
  passwd owner{};
  passwd* found_owner = nullptr;
  if (::getpwuid_r(info.st_uid, &owner, buffer.data(), buffer.size(), &found_owner) != 0 ||
      found_owner == nullptr || owner.pw_gid != info.st_gid)
    return false;
  std::vector<char> group_buffer(16384);
  group group{};
  struct group* found_group = nullptr;
  if (::getgrgid_r(info.st_gid, &group, group_buffer.data(), group_buffer.size(), &found_group) != 0 ||
      found_group == nullptr)
    return false;
  for (char** member = group.gr_mem; *member != nullptr; ++member) {
    if (std::string_view(*member) != owner.pw_name) return false;
  }
  return true;
}

bool is_private(const struct stat& info) {
  return owned_by_user_or_root(info) && writable_by_owner_only(info);
}

PathTrust missing_or_untrusted() {
  return errno == ENOENT ? PathTrust::Missing : PathTrust::Untrusted;
}

}  // namespace

PathTrust folder_trust(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return missing_or_untrusted();
  if (S_ISLNK(info.st_mode)) {
    // A link of someone else's could point anywhere; one of the user's is judged by its folder.
    if (!owned_by_user_or_root(info) || ::stat(path.c_str(), &info) != 0) return PathTrust::Untrusted;
  }
  return S_ISDIR(info.st_mode) && is_private(info) ? PathTrust::Private : PathTrust::Untrusted;
}

PathTrust entry_trust(const std::filesystem::path& path, bool file) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return missing_or_untrusted();
  const bool right_kind = file ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode);
  return right_kind && is_private(info) ? PathTrust::Private : PathTrust::Untrusted;
}

bool is_private_folder(const std::filesystem::path& path) {
  return folder_trust(path) == PathTrust::Private;
}

}  // namespace kestrix
