#include "kestrix/pipeline/store/trusted_root.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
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

bool is_private_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && owned_by_user_or_root(info) && writable_by_owner_only(info);
}

// What a folder named on the way may be missing: nothing (a search root to read from), or its
// tail (a cache root that the command creates, which is then the user's own).
enum class Missing { Refused, Allowed };

bool is_trusted_relative_root(const std::filesystem::path& root, Missing missing) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : root) {
    walked /= part;
    // The working folder and the folders above it are the user's own business; what the root
    // names below them is checked.
    if (part.empty() || part == "." || part == "..") continue;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return missing == Missing::Allowed && errno == ENOENT;
    if (S_ISLNK(info.st_mode)) {
      // A link of someone else's could point anywhere; one of the user's is judged by its folder.
      if (!owned_by_user_or_root(info) || ::stat(walked.c_str(), &info) != 0) return false;
    }
    if (!is_private_folder(info)) return false;
  }
  return true;
}

}  // namespace

bool is_trusted_root(const std::filesystem::path& root) {
  return root.is_absolute() || is_trusted_relative_root(root, Missing::Refused);
}

bool is_trusted_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (root.is_absolute()) return true;
  if (!is_trusted_relative_root(root, Missing::Refused)) return false;
  std::filesystem::path walked = root;
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    walked /= *part;
    struct stat info {};
    // Nothing there yet: nothing to distrust, and reading it fails on its own.
    if (::lstat(walked.c_str(), &info) != 0) return errno == ENOENT;
    if (!(part == last ? is_private_file(info) : is_private_folder(info))) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> trusted_cache_root(std::filesystem::path root) {
  if (root.is_absolute() || is_trusted_relative_root(root, Missing::Allowed)) return root;
  return std::unexpected(fmt::format(
      "Refusing cache root {}: below the working folder it must be your own and writable by nobody else",
      root.native()));
}

}  // namespace kestrix
