#include "kestrix/pipeline/store/trusted_root.hpp"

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

bool is_private_folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && owned_by_user_or_root(info) && writable_by_owner_only(info);
}

}  // namespace

bool is_trusted_root(const std::filesystem::path& root) {
  if (root.is_absolute()) return true;
  std::filesystem::path walked;
  for (const std::filesystem::path& part : root) {
    walked /= part;
    // The working folder and the folders above it are the user's own business; what the root
    // names below them is checked.
    if (part.empty() || part == "." || part == "..") continue;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) {
      // A link of someone else's could point anywhere; one of the user's is judged by its folder.
      if (!owned_by_user_or_root(info) || ::stat(walked.c_str(), &info) != 0) return false;
    }
    if (!is_private_folder(info)) return false;
  }
  return true;
}

}  // namespace kestrix
