// Folders walked, listed and changed through descriptors, never through a symbolic link below the
// folder a walk starts from.

#include "kestrix/support/os/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Whether the open descriptor is the folder at `path` (the same file, not merely the same name).
bool is_folder_at(const FileDescriptor& folder, const fs::path& path) {
  // The device and inode numbers together identify a file; an inode number alone is unique only
  // within one file system. stat() follows links, so a path that passes through a link compares as
  // the folder it leads to. If either call fails the answer is false, so a missing path counts as
  // no match.
  struct stat opened {};
  struct stat named {};
  return ::fstat(folder.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

TEST(MakeFoldersBelow, MakesEachFolderAndOpensTheLast) {
  TempDir dir;
  // The root and every folder below it are made when missing; those already there are kept.
  const fs::path root = dir.path() / "root" / "nested";
  // Neither "root" nor its parent "nested" exists yet, so this one call has four folders to make.
  auto made = make_folders_below(root, "a/b");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(is_folder_at(*made, root / "a" / "b"));
  // This file sits in a folder the next call walks through again; its text surviving shows that
  // "a" was reused and not made anew.
  write_text(root / "a" / "keep", "kept");
  auto again = make_folders_below(root, "a/b/c");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(is_folder_at(*again, root / "a" / "b" / "c"));
  EXPECT_EQ(read_text(root / "a" / "keep"), "kept");
  // Nothing below the root: the root itself.
  auto bare = make_folders_below(root, {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(is_folder_at(*bare, root));
}

// The cases share one tree and run in order. The folder "a" that the first, successful walk makes
// is the parent in which the "deeper down" case plants its link.
TEST(MakeFoldersBelow, TheRootMayBeALinkButNothingBelowIt) {
  TempDir dir;
  const fs::path real_root = dir.path() / "real-root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(real_root);
  fs::create_directories(outside);
  const fs::path root = dir.path() / "root";
  fs::create_directory_symlink(real_root, root);
  // The user chose the root: a link there is followed.
  auto through_root = make_folders_below(root, "a");
  ASSERT_TRUE(through_root.has_value()) << through_root.error().message;
  EXPECT_TRUE(is_folder_at(*through_root, real_root / "a"));

  // Links are planted through real_root but the walk starts from root, so the expected link is
  // spelled with root: planted at real-root/a/deep, reported as root/a/deep.
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::path relative;
    std::optional<fs::path> link;  // the link the walk names, or none
    std::string message;           // when it names none
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, real_root / "linked"); }, "linked/x",
       root / "linked", ""},
      {"a link deeper down", [&] { fs::create_directory_symlink(outside, real_root / "a" / "deep"); },
       "a/deep/x", root / "a" / "deep", ""},
      {"a dangling link",
       [&] { fs::create_directory_symlink(dir.path() / "missing", real_root / "dangling"); }, "dangling",
       root / "dangling", ""},
      {"a file", [&] { write_text(real_root / "file", ""); }, "file/x", std::nullopt, "Not a directory"},
  };
  for (const Case& c : cases) {
    // Planted just before its own walk, since the closures capture the local paths by reference
    // and change the shared tree.
    c.plant();
    auto refused = make_folders_below(root, c.relative);
    ASSERT_FALSE(refused.has_value()) << c.what;
    // The whole optional is compared, so the plain file case also requires that the error names no
    // link at all.
    EXPECT_EQ(refused.error().link, c.link) << c.what;
    EXPECT_TRUE(refused.error().code) << c.what;
    if (!c.link) {
      EXPECT_EQ(refused.error().message, c.message) << c.what;
    }
  }
  // Nothing was made where a link points.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// One descriptor for "parent" stays open throughout, and each name is looked up relative to it, so
// the last step can change the folder's contents underneath it.
TEST(OpenFolderAt, OpensOnlyAFolderOfItsOwn) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "parent" / "folder");
  write_text(dir.path() / "parent" / "file", "");
  fs::create_directory_symlink(outside, dir.path() / "parent" / "link");
  auto parent = open_folder(dir.path() / "parent");
  ASSERT_TRUE(parent.has_value()) << parent.error().message;

  auto folder = open_folder_at(*parent, "folder");
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_TRUE(is_folder_at(*folder, dir.path() / "parent" / "folder"));

  // Linux says ENOTDIR for a link as for a file; other systems say ELOOP.
  struct Case {
    const char* name;
    std::vector<std::errc> codes;
  };
  const std::vector<Case> cases = {
      {"link", {std::errc::not_a_directory, std::errc::too_many_symbolic_link_levels}},
      {"file", {std::errc::not_a_directory}},
      {"missing", {std::errc::no_such_file_or_directory}},
  };
  for (const Case& c : cases) {
    auto refused = open_folder_at(*parent, c.name);
    ASSERT_FALSE(refused.has_value()) << c.name;
    const std::error_code code = refused.error().code;
    // Comparing an error_code with an errc goes by equivalence and not by category, so a code
    // holding a raw errno still matches. One match in the list is enough.
    EXPECT_TRUE(std::any_of(c.codes.begin(), c.codes.end(), [&](std::errc e) { return code == e; }))
        << c.name;
    // The message is exactly the text of the code, with no name or path added.
    EXPECT_EQ(refused.error().message, code.message()) << c.name;
    // This holds for a missing name too, not only for an entry of another kind. Permission denied,
    // checked after the loop, is the contrast: it does not tell whether a folder is there.
    EXPECT_TRUE(is_not_a_folder(refused.error())) << c.name;
  }
  EXPECT_FALSE(is_not_a_folder(OsError{std::make_error_code(std::errc::permission_denied), "", {}}));

  // A folder swapped for a link after its parent was opened is not entered either.
  fs::rename(dir.path() / "parent" / "folder", dir.path() / "moved");
  // The new link leads to the very folder that was just moved, so its target exists and can be
  // opened; the refusal can only come from the link itself.
  fs::create_directory_symlink(dir.path() / "moved", dir.path() / "parent" / "folder");
  EXPECT_FALSE(open_folder_at(*parent, "folder").has_value());
}

TEST(ListFolderAt, GivesEachEntryItsOwnKind) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder / "sub");
  write_text(folder / "file", "");
  write_text(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", folder / "file-link");
  fs::create_directory_symlink(folder / "sub", folder / "folder-link");
  fs::create_symlink(dir.path() / "missing", folder / "dangling");
  // A fifo is neither file, folder nor link, so it must come out as Other. Opening one for reading
  // normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  auto opened = open_folder(folder);
  ASSERT_TRUE(opened.has_value());

  using Kind = FolderItem::Kind;
  // Written in name order to match the sorted listing below. The entries "." and ".." are expected
  // to be left out.
  const std::vector<std::pair<std::string, Kind>> expected = {
      {"dangling", Kind::Link},  {"fifo", Kind::Other},       {"file", Kind::File},
      {"file-link", Kind::Link}, {"folder-link", Kind::Link}, {"sub", Kind::Folder},
  };
  // Twice over the same descriptor: a listing starts from the folder's beginning each time.
  for (int round = 0; round < 2; ++round) {
    // If the first round left the descriptor's read position at the end, the second would come
    // back empty.
    auto items = list_folder_at(*opened);
    ASSERT_TRUE(items.has_value()) << items.error().message;
    std::vector<std::pair<std::string, Kind>> listed;
    for (const FolderItem& item : *items) listed.emplace_back(item.name, item.kind);
    // Folders are read in no particular order. Names within a folder are unique, so sorting the
    // pairs never gets as far as comparing kinds.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << "round " << round;
  }
}

TEST(RemoveAt, RemovesALinkAndLeavesItsTarget) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "file", "target");
  write_text(folder / "full" / "inner", "");
  fs::create_directories(folder / "empty");
  fs::create_symlink(outside / "file", folder / "file-link");
  fs::create_directory_symlink(outside, folder / "folder-link");
  auto opened = open_folder(folder);
  ASSERT_TRUE(opened.has_value());

  EXPECT_TRUE(remove_file_at(*opened, "file-link").has_value());
  // A link to a folder is removed as a file, because the entry itself is not a folder.
  EXPECT_TRUE(remove_file_at(*opened, "folder-link").has_value());
  // symlink_status looks at the link itself, so a link left behind would count as existing
  // whatever became of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "folder-link")));
  EXPECT_EQ(read_text(outside / "file"), "target");

  // A folder is removed only as a folder, and only when empty; a link is no folder.
  fs::create_directory_symlink(outside, folder / "folder-link");
  struct Case {
    const char* name;
    bool as_folder;
    std::errc code;
  };
  // The flag picks the call. "full" still holds "inner", so removing it as a folder fails; "empty"
  // goes to remove_file_at and is refused for being a folder, although nothing is in it.
  for (const Case& c : {Case{"full", true, std::errc::directory_not_empty},
                        Case{"folder-link", true, std::errc::not_a_directory},
                        Case{"empty", false, std::errc::is_a_directory},
                        Case{"missing", false, std::errc::no_such_file_or_directory}}) {
    auto removed = c.as_folder ? remove_folder_at(*opened, c.name) : remove_file_at(*opened, c.name);
    ASSERT_FALSE(removed.has_value()) << c.name;
    EXPECT_EQ(removed.error().code, c.code) << c.name;
  }
  // The refusal above left "empty" in place, so the matching call can now remove it.
  EXPECT_TRUE(remove_folder_at(*opened, "empty").has_value());
  EXPECT_FALSE(fs::exists(folder / "empty"));
  // The failed removal of "full" must not have emptied it first.
  EXPECT_TRUE(fs::exists(folder / "full" / "inner"));
  EXPECT_EQ(read_text(outside / "file"), "target");
}

}  // namespace
}  // namespace kestrix
