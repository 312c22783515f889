#include "kestrix/support/os/ownership.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

bool is_private_folder(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    if (!owned_by_user_or_root(info) || ::stat(path.c_str(), &info) != 0) return false;
  }
  return S_ISDIR(info.st_mode) && owned_by_user_or_root(info) && writable_by_owner_only(info);
}

}  // namespace kestrix
