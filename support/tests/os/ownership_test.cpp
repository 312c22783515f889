// Who owns a folder or file and who else may write it.

#include "kestrix/support/os/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_text;

// A user and a group that nobody on the test machine is.
constexpr uid_t kStranger = 54321;
constexpr gid_t kStrangerGroup = 54321;

constexpr uid_t kSameUser = static_cast<uid_t>(-1);
constexpr gid_t kSameGroup = static_cast<gid_t>(-1);

// Makes `path` a folder with exactly `mode` (the umask left out), and names it.
fs::path make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// Makes `path` an empty file with exactly `mode`, and names it.
fs::path make_file(const fs::path& path, mode_t mode) {
  write_text(path, "");
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// Makes the link "link" in `folder` to `target`, and names it.
fs::path make_link(const fs::path& folder, const fs::path& target) {
  fs::create_symlink(target, folder / "link");
  return folder / "link";
}

// Gives `path` itself (a link, not what it points at) to `user` and `group`, and names it.
fs::path give(const fs::path& path, uid_t user, gid_t group) {
  EXPECT_EQ(::lchown(path.c_str(), user, group), 0) << path;
  return path;
}

struct TrustCase {
  const char* what;
  std::function<fs::path(const fs::path&)> make;  // makes the entry in the folder given, and names it
  PathTrust folder;                               // folder_trust
  PathTrust as_folder;                            // entry_trust(path, false)
  PathTrust as_file;                              // entry_trust(path, true)
};

void expect_trust(const std::vector<TrustCase>& cases) {
  for (const TrustCase& c : cases) {
    TempDir dir;
    const fs::path path = c.make(dir.path());
    EXPECT_EQ(folder_trust(path), c.folder) << c.what;
    EXPECT_EQ(is_private_folder(path), c.folder == PathTrust::Private) << c.what;
    EXPECT_EQ(entry_trust(path, false), c.as_folder) << c.what;
    EXPECT_EQ(entry_trust(path, true), c.as_file) << c.what;
  }
}

constexpr PathTrust kPrivate = PathTrust::Private;
constexpr PathTrust kMissing = PathTrust::Missing;
constexpr PathTrust kUntrusted = PathTrust::Untrusted;

TEST(Ownership, OnlyWhatNobodyElseMayWriteIsTrusted) {
  expect_trust({
      {"a private folder", [](const fs::path& d) { return make_folder(d / "f", 0700); }, kPrivate, kPrivate,
       kUntrusted},
      {"a folder others may read", [](const fs::path& d) { return make_folder(d / "f", 0755); }, kPrivate,
       kPrivate, kUntrusted},
      {"a folder others may write", [](const fs::path& d) { return make_folder(d / "f", 0757); }, kUntrusted,
       kUntrusted, kUntrusted},
      {"a folder anybody may write", [](const fs::path& d) { return make_folder(d / "f", 01777); },
       kUntrusted, kUntrusted, kUntrusted},
      {"a private file", [](const fs::path& d) { return make_file(d / "f", 0600); }, kUntrusted, kUntrusted,
       kPrivate},
      {"a file others may write", [](const fs::path& d) { return make_file(d / "f", 0646); }, kUntrusted,
       kUntrusted, kUntrusted},
      {"nothing", [](const fs::path& d) { return d / "missing"; }, kMissing, kMissing, kMissing},
      {"a path through a file", [](const fs::path& d) { return make_file(d / "f", 0600) / "below"; },
       kUntrusted, kUntrusted, kUntrusted},
  });
}

// The user's own link to a folder is judged by the folder (folder_trust), but a link is never
// an entry on the way to native code (entry_trust).
TEST(Ownership, ALinkIsJudgedByItsFolderOrRefused) {
  expect_trust({
      {"a link to a private folder",
       [](const fs::path& d) { return make_link(d, make_folder(d / "f", 0700)); }, kPrivate, kUntrusted,
       kUntrusted},
      {"a link to a folder others may write",
       [](const fs::path& d) { return make_link(d, make_folder(d / "f", 0777)); }, kUntrusted, kUntrusted,
       kUntrusted},
      {"a link to a private file", [](const fs::path& d) { return make_link(d, make_file(d / "f", 0600)); },
       kUntrusted, kUntrusted, kUntrusted},
      {"a dangling link", [](const fs::path& d) { return make_link(d, d / "missing"); }, kUntrusted,
       kUntrusted, kUntrusted},
  });
}

// Another user's folder, file or link, and a group that is not the owner's own: only the
// superuser can make them.
TEST(Ownership, WhatAnotherUserOrGroupMayWriteIsUntrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  expect_trust({
      {"another user's private folder",
       [](const fs::path& d) { return give(make_folder(d / "f", 0700), kStranger, kSameGroup); }, kUntrusted,
       kUntrusted, kUntrusted},
      {"another user's private file",
       [](const fs::path& d) { return give(make_file(d / "f", 0600), kStranger, kSameGroup); }, kUntrusted,
       kUntrusted, kUntrusted},
      {"another user's link to a private folder",
       [](const fs::path& d) {
         return give(make_link(d, make_folder(d / "f", 0700)), kStranger, kSameGroup);
       },
       kUntrusted, kUntrusted, kUntrusted},
      {"a folder a foreign group may write",
       [](const fs::path& d) { return give(make_folder(d / "f", 0770), kSameUser, kStrangerGroup); },
       kUntrusted, kUntrusted, kUntrusted},
      {"a folder a foreign group may only read",
       [](const fs::path& d) { return give(make_folder(d / "f", 0750), kSameUser, kStrangerGroup); },
       kPrivate, kPrivate, kUntrusted},
  });
}

}  // namespace
}  // namespace kestrix
