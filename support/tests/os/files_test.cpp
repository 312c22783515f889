// Whole-file and block reading within a bound, and atomic replacement.

#include "kestrix/support/os/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "kestrix/support/interrupt.hpp"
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
  EXPECT_EQ(result.error().message, "Missing artifact directory");
  EXPECT_FALSE(result.error().code);
  EXPECT_FALSE(std::filesystem::exists("file-without-folder"));
}

TEST(WriteAtomically, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // The destination is a folder that is not empty: the final rename fails.
  std::filesystem::path target = dir.path() / "occupied";
  write_text(target / "inside.txt", "keep me");
  auto result = write_atomically(target, std::string_view("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("failed to persist temporary file: "))
      << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with(result.error().code.message())) << result.error().message;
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
    ::_exit(result.error().code == std::errc::file_too_large && result.error().message == "File too large"
                ? 0
                : 12);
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
  auto missing = read_file(dir.path() / "missing", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  auto folder = read_file(dir.path(), 1);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "Is a directory");
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

TEST(WriteAtomically, AWriterThatFailsOrThrowsLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "pack" / "file.bin";
  write_text(target, "old content");
  auto fails = write_atomically_below(dir.path(), target,
                                      [](const FileDescriptor& file) -> std::expected<void, OsError> {
                                        if (auto written = write_all(file.get(), "half"); !written)
                                          return written;
                                        return std::unexpected(OsError{.message = "the source changed"});
                                      });
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().message, "the source changed");
  EXPECT_THROW((void)write_atomically_below(dir.path(), target,
                                            [](const FileDescriptor& file) -> std::expected<void, OsError> {
                                              (void)write_all(file.get(), "half");
                                              throw std::bad_alloc();
                                            }),
               std::bad_alloc);
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());

  auto written = write_atomically_below(dir.path(), target,
                                        [](const FileDescriptor& file) -> std::expected<void, OsError> {
                                          if (auto first = write_all(file.get(), "new "); !first)
                                            return first;
                                          return write_all(file.get(), "content");
                                        });
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());
}

TEST(ByteSizeText, WritesABoundInItsLargestWholeUnit) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1025, "1025 bytes"},
      {std::uint64_t{1} << 20, "1 MiB"},
      {std::uint64_t{3} << 19, "1536 KiB"},
      {std::uint64_t{256} << 20, "256 MiB"},
      {std::uint64_t{2} << 30, "2 GiB"},
      {std::uint64_t{1} << 40, "1024 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

// Each reader, run on `path` within `most_bytes`: what it read, or its error.
std::expected<std::string, std::string> content_by(std::string_view reader, const std::filesystem::path& path,
                                                   std::uint64_t most_bytes) {
  if (reader == "read_file") {
    auto bytes = read_file(path, most_bytes);
    if (!bytes) return std::unexpected(bytes.error().message);
    return std::string(bytes->begin(), bytes->end());
  }
  if (reader == "read_text_file") {
    auto text = read_text_file(path, most_bytes);
    if (!text) return std::unexpected(text.error().code ? "system error" : text.error().message);
    return std::move(*text);
  }
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error().message);
  std::string content;
  auto read = read_file_blocks(*file, path, most_bytes,
                               [&](std::span<const std::uint8_t> block) -> std::expected<void, OsError> {
                                 content.append(as_text(block));
                                 return {};
                               });
  if (!read) return std::unexpected(read.error().message);
  return content;
}

constexpr std::string_view kReaders[] = {"read_file", "read_text_file", "read_file_blocks"};

// What each reader read of `path` within `most_bytes`, as its size, or its error.
std::string read_by(std::string_view reader, const std::filesystem::path& path, std::uint64_t most_bytes) {
  auto content = content_by(reader, path, most_bytes);
  return content ? std::to_string(content->size()) : content.error();
}

// A file larger than its bound is refused before anything is read, naming the file and the
// bound: a sparse file of 64 GiB, which takes no room on the disk, is refused at once within an
// address space of 1 GiB instead of asking for 64 GiB of memory.
TEST(ReadFile, AFileLargerThanItsBoundIsRefusedBeforeItIsRead) {
  TempDir dir;
  const std::filesystem::path exact = dir.path() / "exact";
  write_text(exact, std::string(1024, 'x'));
  const std::filesystem::path sparse = dir.path() / "sparse";
  {
    FileDescriptor file(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.is_open());
    ASSERT_EQ(::ftruncate(file.get(), off_t{64} << 30), 0);
  }
  struct Case {
    std::filesystem::path path;
    std::uint64_t most_bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {exact, 1024, "1024"},
      {exact, 1023, exact.native() + " is larger than 1023 bytes"},
      {sparse, std::uint64_t{1} << 20, sparse.native() + " is larger than 1 MiB"},
      {sparse, (std::uint64_t{64} << 30) - 1, sparse.native() + " is larger than 68719476735 bytes"},
  };
  for (const Case& c : cases) {
    for (std::string_view reader : kReaders) {
      auto outcome = testing::answer_in_child([&] { return read_by(reader, c.path, c.most_bytes); },
                                              std::chrono::seconds(300), std::uint64_t{1} << 30);
      EXPECT_EQ(outcome, c.outcome) << reader << " " << c.path << " " << c.most_bytes;
    }
  }
}

// Blocks follow each other from the file's start, each at most kFileBlockBytes, and together
// are the whole file; an error of the taker ends the read with that error.
TEST(ReadFileBlocks, HandsOverTheWholeFileBlockByBlock) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "blocks";
  std::string content(kFileBlockBytes * 5 / 2, '\0');
  std::iota(content.begin(), content.end(), '\0');
  write_text(path, content);
  auto file = open_regular_file(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;

  std::vector<std::size_t> sizes;
  std::string joined;
  auto read = read_file_blocks(*file, path, content.size(),
                               [&](std::span<const std::uint8_t> block) -> std::expected<void, OsError> {
                                 sizes.push_back(block.size());
                                 joined.append(as_text(block));
                                 return {};
                               });
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kFileBlockBytes, kFileBlockBytes, kFileBlockBytes / 2}));
  EXPECT_TRUE(joined == content);

  int calls = 0;
  auto stopped = read_file_blocks(*file, path, content.size(),
                                  [&](std::span<const std::uint8_t>) -> std::expected<void, OsError> {
                                    if (++calls == 2) return std::unexpected(OsError{.message = "enough"});
                                    return {};
                                  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "enough");
  EXPECT_EQ(calls, 2);

  write_text(path, "");
  auto empty = open_regular_file(path);
  ASSERT_TRUE(empty.has_value());
  calls = 0;
  EXPECT_TRUE(
      read_file_blocks(*empty, path, 0, [&](std::span<const std::uint8_t>) -> std::expected<void, OsError> {
        ++calls;
        return {};
      }).has_value());
  EXPECT_EQ(calls, 0);
}

// A file in /proc states a size of 0 and holds text all the same: every reader reads to the file's
// end, not to the size it states, and one that passes its bound on the way is refused with the
// message of a file that states a size past its bound.
TEST(ReadFile, ReadsToTheEndOfAFileThatStatesNoSize) {
  const std::filesystem::path status = "/proc/self/status";
  for (std::string_view reader : kReaders) {
    auto content = content_by(reader, status, std::uint64_t{1} << 20);
    ASSERT_TRUE(content.has_value()) << reader << ": " << content.error();
    EXPECT_TRUE(content->starts_with("Name:\t")) << reader << ": " << *content;
    EXPECT_NE(content->find("\nPid:\t"), std::string::npos) << reader << ": " << *content;
    EXPECT_EQ(read_by(reader, status, 64), "/proc/self/status is larger than 64 bytes") << reader;
  }
}

// A file that grows while it is read is read to its new end; one that grows past the bound is
// refused, and no block past the bound is handed over.
TEST(ReadFileBlocks, FollowsAFileThatGrowsWhileItIsRead) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "growing";
  const std::string more(2 * kFileBlockBytes, 'b');
  for (const std::uint64_t most_bytes : {std::uint64_t{4} << 20, std::uint64_t{2} << 20}) {
    write_text(path, std::string(kFileBlockBytes + 10, 'a'));
    auto file = open_regular_file(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    std::string content;
    auto read = read_file_blocks(*file, path, most_bytes,
                                 [&](std::span<const std::uint8_t> block) -> std::expected<void, OsError> {
                                   if (content.empty()) {
                                     std::ofstream(path, std::ios::binary | std::ios::app) << more;
                                   }
                                   content.append(as_text(block));
                                   return {};
                                 });
    if (most_bytes == std::uint64_t{4} << 20) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_TRUE(content == std::string(kFileBlockBytes + 10, 'a') + more);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, path.native() + " is larger than 2 MiB");
      EXPECT_LE(content.size(), most_bytes);
    }
  }
}

// What the waiting hooks and the interrupt check saw.
struct WaitRecord {
  bool in_wait = false;
  int entered = 0;
  int asked = 0;
  int yes_from = 1'000'000;  // the check says yes from this ask on
};
WaitRecord record;

void enter_wait() {
  record.in_wait = true;
  ++record.entered;
}
void leave_wait() {
  record.in_wait = false;
}
bool ask_check() {
  EXPECT_FALSE(record.in_wait) << "the check runs outside the wait";
  return ++record.asked >= record.yes_from;
}

// Hands `content` in blocks to the way of reading named `how`: a file's (read_file_blocks), or
// memory's (read_memory_blocks); `each` takes each block.
std::expected<void, OsError> in_blocks_by(std::string_view how, const std::filesystem::path& path,
                                          std::span<const std::uint8_t> content, const EachBlock& each) {
  if (how == "memory") return read_memory_blocks(content, each);
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_file_blocks(*file, path, content.size(), each);
}

// A content of more than one block is a wait on the disk: the first block comes as it is, every
// later one inside the blocking wait of the entry's hooks (which the bindings use to let other
// Python threads run) and after a look at the interrupt check, asked outside the wait. When the
// check says yes, the pass stops before its next block with "Interrupted". A single block is no
// wait and asks nothing.
TEST(ReadFileBlocks, BlocksAfterTheFirstAreReadInAWaitThatAnswersAnInterrupt) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "blocks";
  const std::string content(kFileBlockBytes * 7 / 2, 'x');
  write_text(path, content);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (std::string_view how : {"file", "memory"}) {
    std::vector<bool> waiting;
    auto note = [&](std::span<const std::uint8_t>) -> std::expected<void, OsError> {
      waiting.push_back(record.in_wait);
      return {};
    };
    {
      record = {};
      CommandScope scope(ask_check, {enter_wait, leave_wait});
      ASSERT_TRUE(in_blocks_by(how, path, bytes, note).has_value()) << how;
      EXPECT_EQ(waiting, (std::vector<bool>{false, true, true, true})) << how;
      EXPECT_FALSE(record.in_wait) << how;
      EXPECT_GE(record.asked, 1) << how;  // the first look in a wait is never put off
    }
    waiting.clear();
    record = {.yes_from = 1};
    CommandScope scope(ask_check, {enter_wait, leave_wait});
    auto stopped = in_blocks_by(how, path, bytes, note);
    ASSERT_FALSE(stopped.has_value()) << how;
    EXPECT_EQ(stopped.error().message, kInterruptedMessage) << how;
    EXPECT_EQ(waiting, std::vector<bool>{false}) << how;
    EXPECT_FALSE(record.in_wait) << how;
  }

  // Read whole, the same.
  for (std::string_view reader : {"read_file", "read_text_file"}) {
    record = {.yes_from = 1};
    CommandScope scope(ask_check, {enter_wait, leave_wait});
    EXPECT_EQ(read_by(reader, path, content.size()), kInterruptedMessage) << reader;
    EXPECT_GE(record.entered, 1) << reader;
    EXPECT_FALSE(record.in_wait) << reader;
  }

  record = {.yes_from = 1};
  CommandScope scope(ask_check, {enter_wait, leave_wait});
  write_text(path, std::string(kFileBlockBytes - 1, 'x'));
  for (std::string_view reader : kReaders)
    EXPECT_EQ(read_by(reader, path, kFileBlockBytes), "1048575") << reader;
  EXPECT_EQ(record.entered, 0);
  EXPECT_EQ(record.asked, 0);
}

}  // namespace
}  // namespace kestrix
