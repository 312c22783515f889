// Whole-file reading and atomic replacement.

#include "kestrix/support/os/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::read_text;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_text;

TEST(WriteAtomically, CreatesFoldersAndReplacesWholeFiles) {
  TempDir dir;
  std::filesystem::path target = dir.path() / "a" / "b" / "file.bin";
  ASSERT_TRUE(write_atomically(target, std::string_view("a much longer first content")).has_value());
  EXPECT_EQ(read_text(target), "a much longer first content");

  // A reader that opened the old file keeps seeing the old content; the new file is complete.
  int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_atomically(target, std::string_view("short")).has_value());
  char buffer[64] = {};
  ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "a much longer first content");
  EXPECT_EQ(read_text(target), "short");

  ASSERT_TRUE(write_atomically(target, std::string_view("")).has_value());
  EXPECT_EQ(read_text(target), "");
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());
}

TEST(WriteAtomically, NeedsAFolderPart) {
  auto result = write_atomically("file-without-folder", std::string_view("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Missing artifact directory");
  EXPECT_FALSE(std::filesystem::exists("file-without-folder"));
}

TEST(WriteAtomically, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // The destination is a folder that is not empty: the final rename fails.
  std::filesystem::path target = dir.path() / "occupied";
  write_text(target / "inside.txt", "keep me");
  auto result = write_atomically(target, std::string_view("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("failed to persist temporary file: ")) << result.error();
  EXPECT_EQ(read_text(target / "inside.txt"), "keep me");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(WriteAtomically, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::filesystem::path target = dir.path() / "receipt.json";
  write_text(target, "old content");
  // The write runs in a child whose file-size limit the new content exceeds (as a full disk
  // or a quota would), so the limit never touches this process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = 4096;
    limit.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    std::string big(1 << 20, 'x');
    auto result = write_atomically(target, std::string_view(big));
    if (result.has_value()) ::_exit(11);
    ::_exit(result.error() == "File too large" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(ReadFile, ReportsTheOperatingSystemsText) {
  TempDir dir;
  auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace kestrix
