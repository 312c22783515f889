#include "kestrix/support/os/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FileStamp, TellsAFileFromItsReplacementAndFromNothing) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "module.so";
  EXPECT_EQ(file_stamp(file), std::nullopt);

  write_file(file, "first");
  const auto first = file_stamp(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(file_stamp(file), first);  // unchanged: the same stamp every time
  EXPECT_EQ(first->size, 5);

  // An install renames a new file over the old one: another inode, even with the same bytes.
  write_file(dir.path() / "module.so.tmp", "first");
  std::filesystem::rename(dir.path() / "module.so.tmp", file);
  const auto replaced = file_stamp(file);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced, first);
  EXPECT_NE(replaced->inode, first->inode);

  // A link is followed to what it names.
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(file_stamp(dir.path() / "link"), replaced);
  std::filesystem::remove(file);
  EXPECT_EQ(file_stamp(file), std::nullopt);
  EXPECT_EQ(file_stamp(dir.path() / "link"), std::nullopt);
}

}  // namespace
}  // namespace kestrix
