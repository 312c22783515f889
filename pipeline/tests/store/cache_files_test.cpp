// The cache's files: digests, only regular files read, immutable snapshots.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "kestrix/pipeline/store/catalog.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/pipeline/store/receipt.hpp"
#include "kestrix/pipeline/store/snapshot.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using testing::read_text;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_text;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The snapshot's path, or the error.
std::expected<std::filesystem::path, std::string> path_of(std::expected<Snapshot, std::string> snapshot) {
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return snapshot->path();
}

TEST(Sha256, MatchesPublishedVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(bytes_of("maintenance")), sha256_hex(std::string_view("maintenance")));
}

// Reading a device without end must fail in the child rather than eat the machine's memory.
std::optional<std::string> answer_in_child(const std::function<std::string()>& body) {
  return testing::answer_in_child(body, std::chrono::seconds(5), std::uint64_t{1} << 30);
}

// A FIFO, or a link to a device, planted where a cache file belongs is refused at once, naming
// the path, instead of blocking (with the cache's locks held) or being read without end.
TEST(CacheFiles, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  const ArtifactIdentity identity = canonical_identity("fx", "1.0.0", "a", "linux-x86_64").value();
  const std::filesystem::path binary = artifact_path(root, identity);
  const Bytes content = bytes_of("binary");
  const std::string sha = sha256_hex(content);
  const ArtifactReceipt receipt{{}, identity.fields(), "1.0.0", "Vennoak/Kestrix", sha};
  auto plant_fifo = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  auto plant_zero = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
  };
  auto error_of = [](auto result) { return result ? std::string("no error") : result.error(); };
  auto verified_error = [&] { return error_of(read_verified_receipt(root, identity)); };
  const std::string not_regular = " is not a regular file";

  plant_fifo(receipt_path(binary));
  EXPECT_EQ(answer_in_child(verified_error), receipt_path(binary).native() + ": " +
                                                 receipt_path(binary).native() + not_regular +
                                                 "; run kestrix prep or install");

  ASSERT_TRUE(write_action_receipt(binary, receipt).has_value());
  const std::string cannot_read = "Cannot read fx/1.0.0/a (linux-x86_64): " + binary.native() + not_regular +
                                  "; run kestrix prep or install";
  plant_fifo(binary);
  EXPECT_EQ(answer_in_child(verified_error), cannot_read);
  plant_zero(binary);
  EXPECT_EQ(answer_in_child(verified_error), cannot_read);

  const std::filesystem::path snapshot = snapshot_path(root, sha, artifact_asset_name(identity));
  plant_fifo(snapshot);
  EXPECT_EQ(answer_in_child([&] { return error_of(ensure_snapshot(root, identity, content, sha)); }),
            snapshot.native() + not_regular);

  const std::filesystem::path catalog = catalog_path(root, "fx", "1.0.0");
  plant_zero(catalog);
  EXPECT_EQ(answer_in_child([&] { return error_of(read_catalog(root, "fx", "1.0.0")); }),
            catalog.native() + ": " + catalog.native() + not_regular + "; run kestrix prep or install");
}

struct SnapshotTest : ::testing::Test {
  TempDir dir;
  ArtifactIdentity identity = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  Bytes binary = bytes_of(
      "\x7f"
      "ELF pretend binary");
  std::string digest = sha256_hex(binary);
};

TEST_F(SnapshotTest, IsWrittenOnceAndReusedByDigest) {
  auto first = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(first.has_value()) << first.error();
  std::filesystem::path expected =
      std::filesystem::canonical(dir.path()) / ".objects" / digest / "resize_action-latest-linux-x86_64.so";
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(read_text(*first),
            "\x7f"
            "ELF pretend binary");

  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  auto second = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_TRUE(temp_files_in(first->parent_path()).empty());

  // Byte-identical binaries of two packs share the digest folder under their own names.
  ArtifactIdentity other = canonical_identity("audio", "1.0.0", "gain", "linux-x86_64").value();
  auto shared = path_of(ensure_snapshot(dir.path(), other, binary, digest));
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ(shared->parent_path(), first->parent_path());
  EXPECT_EQ(shared->filename(), "gain_action-1.0.0-linux-x86_64.so");
}

TEST_F(SnapshotTest, ResolvesLinksToOneCanonicalPath) {
  std::filesystem::path link = dir.path() / "link-to-root";
  std::filesystem::create_directory(dir.path() / "real-root");
  std::filesystem::create_directory_symlink(dir.path() / "real-root", link);
  auto through_link = path_of(ensure_snapshot(link, identity, binary, digest));
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  auto direct = path_of(ensure_snapshot(dir.path() / "real-root", identity, binary, digest));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(*through_link, *direct);
  EXPECT_TRUE(through_link->is_absolute());
  EXPECT_EQ(through_link->native().find("link-to-root"), std::string::npos);
}

TEST_F(SnapshotTest, TamperedSnapshotIsReportedAndNeverRepaired) {
  auto made = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
  ASSERT_TRUE(made.has_value()) << made.error();
  write_text(*made, "tampered");

  std::filesystem::path formed = dir.path() / ".objects" / digest / "resize_action-latest-linux-x86_64.so";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = path_of(ensure_snapshot(dir.path(), identity, binary, digest));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Corrupt immutable snapshot " + formed.native());
    EXPECT_EQ(read_text(*made), "tampered");
  }

  PluginIdentity plugin = plugin_identity("opencv", "4.8.0").value();
  auto plugin_made = path_of(ensure_plugin_snapshot(dir.path(), plugin, binary, digest));
  ASSERT_TRUE(plugin_made.has_value()) << plugin_made.error();
  EXPECT_EQ(plugin_made->filename(), "opencv_plugin-4.8.0-linux-x86_64.so");
  write_text(*plugin_made, "");
  auto plugin_again = path_of(ensure_plugin_snapshot(dir.path(), plugin, binary, digest));
  ASSERT_FALSE(plugin_again.has_value());
  EXPECT_EQ(plugin_again.error(), "Corrupt plugin snapshot " +
                                      (dir.path() / ".objects" / digest / plugin_made->filename()).native());
  EXPECT_EQ(read_text(*plugin_made), "");
}

TEST_F(SnapshotTest, TakesItsLockOnTheSameRoot) {
  ASSERT_TRUE(path_of(ensure_snapshot(dir.path(), identity, binary, digest)).has_value());
  std::string lock_name = "snapshot-" + digest + "-resize_action-latest-linux-x86_64.so";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".locks" / (sha256_hex(lock_name) + ".lck")));
}

}  // namespace
}  // namespace kestrix
