// The store's two sides of one cached artifact: an installation writes it under the artifact's
// locks, open_verified finds, verifies and snapshots it for a loader under the same locks.

#include "kestrix/pipeline/store/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::Watchdog;

constexpr auto kBlockedFor = 150ms;
const std::string kRepository = "Vennoak/Kestrix";

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

struct InstallationTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = dir.path() / "actions";
  ArtifactIdentity identity = canonical_identity("imaging", "latest", "resize", "linux-x86_64").value();
  PluginIdentity plugin = plugin_identity("opencv", "latest").value();
  Bytes binary = bytes_of(
      "\x7f"
      "ELF resize");
  Bytes documentation = bytes_of("# resize");
  std::string sha = sha256_hex(binary);

  ReleaseCatalog catalog(std::string pack) const {
    return {std::move(pack), "latest", "1.4.0", kRepository, {{"resize_action-1.4.0-linux-x86_64.so", sha}}};
  }
  ActionFiles action_files(bool write_binary) const {
    return {.receipt = {{{"opencv", "^4"}}, identity.fields(), "1.4.0", kRepository, sha},
            .binary = binary,
            .write_binary = write_binary,
            .documentation = documentation,
            .catalog = catalog("imaging")};
  }
  PluginFiles plugin_files() const {
    return {.receipt = {plugin.fields(), "4.8.0", kRepository, sha},
            .binary = binary,
            .write_binary = true,
            .catalog = catalog("opencv")};
  }
};

TEST_F(InstallationTest, CommitWritesEveryFileAndAKeptBinaryStaysUntouched) {
  {
    auto installation = ActionInstallation::begin(root, identity);
    ASSERT_TRUE(installation.has_value()) << installation.error();
    EXPECT_EQ(installation->cached_binary(sha), std::nullopt);  // nothing cached yet
    auto committed = installation->commit(action_files(true));
    ASSERT_TRUE(committed.has_value()) << committed.error();
  }
  const std::filesystem::path path = artifact_path(root, identity);
  EXPECT_EQ(read_text(path),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_text(documentation_path(path)), "# resize");
  EXPECT_EQ(read_action_receipt(receipt_path(path)).value(), action_files(true).receipt);
  EXPECT_TRUE(std::filesystem::exists(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  EXPECT_EQ(read_catalog(root, "imaging", "latest").value(), catalog("imaging"));
  EXPECT_EQ(read_catalog(root, "imaging", "1.4.0")->requested_version, "1.4.0");

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    auto again = ActionInstallation::begin(root, identity);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->binary_path(), path);
    EXPECT_EQ(again->cached_binary(sha), binary);
    EXPECT_EQ(again->cached_binary(sha256_hex(std::string_view("other"))), std::nullopt);
    EXPECT_EQ(again->cached_documentation(sha256_hex(documentation)), documentation);
    auto committed = again->commit(action_files(false));
    ASSERT_TRUE(committed.has_value()) << committed.error();
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a kept binary is not rewritten

  {
    auto installation = PluginInstallation::begin(dir.path() / "plugins", plugin);
    ASSERT_TRUE(installation.has_value()) << installation.error();
    auto committed = installation->commit(plugin_files());
    ASSERT_TRUE(committed.has_value()) << committed.error();
  }
  const std::filesystem::path plugin_binary = plugin_path(dir.path() / "plugins", plugin);
  EXPECT_EQ(read_text(plugin_binary),
            "\x7f"
            "ELF resize");
  EXPECT_EQ(read_plugin_receipt(receipt_path(plugin_binary)).value(), plugin_files().receipt);
}

// Another user who can write in the cache root may plant a link where the store creates a folder
// (".objects", a pack's folder, its ".catalogs", a plugin's folder): nothing is ever written
// through it, and the commit is refused.
TEST_F(InstallationTest, NothingIsWrittenThroughALinkedFolder) {
  const std::filesystem::path outside = dir.path() / "outside";
  const std::filesystem::path plugins = dir.path() / "plugins";
  const std::vector<std::filesystem::path> links = {root / ".objects", root / "imaging",
                                                    root / "imaging" / ".catalogs", plugins / "opencv"};
  for (const std::filesystem::path& link : links) {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(plugins);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(outside, link);
    auto committed = link.parent_path() == plugins
                         ? PluginInstallation::begin(plugins, plugin)->commit(plugin_files())
                         : ActionInstallation::begin(root, identity)->commit(action_files(true));
    ASSERT_FALSE(committed.has_value()) << link;
    EXPECT_EQ(committed.error(), "Refusing folder " + link.native() + ": it is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << link;
  }
}

TEST_F(InstallationTest, RefusedReceiptsWriteNothing) {
  ActionFiles other = action_files(true);
  other.receipt.identity.action = "crop";
  auto installation = ActionInstallation::begin(root, identity);
  ASSERT_TRUE(installation.has_value()) << installation.error();
  auto committed = installation->commit(other);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(),
            "Receipt identity does not match requested imaging/latest/resize (linux-x86_64)");

  PluginFiles changed = plugin_files();
  const Bytes tampered = bytes_of("tampered");
  changed.binary = tampered;
  auto plugin_installation = PluginInstallation::begin(root, plugin);
  ASSERT_TRUE(plugin_installation.has_value()) << plugin_installation.error();
  auto refused = plugin_installation->commit(changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Invalid identity or checksum for plugin opencv/latest (linux-x86_64); run kestrix prep");

  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    written.push_back(entry.path().filename());
  EXPECT_EQ(written, std::vector<std::string>{".locks"});
}

TEST_F(InstallationTest, OpenVerifiedReadsWhatWasInstalledInTheFirstRootHoldingIt) {
  auto missing = open_verified(std::vector{root}, identity);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error(),
      "Verified binary for imaging/latest/resize (linux-x86_64) is missing; run kestrix prep or install");
  auto missing_plugin = open_verified(std::vector{root}, plugin);
  ASSERT_FALSE(missing_plugin.has_value());
  EXPECT_EQ(missing_plugin.error(),
            "Verified plugin opencv/latest (linux-x86_64) is missing; run kestrix prep");

  ASSERT_TRUE(ActionInstallation::begin(root, identity)->commit(action_files(true)).has_value());
  ASSERT_TRUE(PluginInstallation::begin(root, plugin)->commit(plugin_files()).has_value());
  const std::vector<std::filesystem::path> roots = {dir.path() / "empty", root};

  auto action = open_verified(roots, identity);
  ASSERT_TRUE(action.has_value()) << action.error();
  EXPECT_EQ(action->root, root);
  EXPECT_EQ(action->receipt, action_files(true).receipt);
  EXPECT_EQ(action->snapshot.path(),
            std::filesystem::canonical(root / ".objects" / sha / "resize_action-latest-linux-x86_64.so"));
  auto opened_plugin = open_verified(roots, plugin);
  ASSERT_TRUE(opened_plugin.has_value()) << opened_plugin.error();
  EXPECT_EQ(opened_plugin->receipt, plugin_files().receipt);
  EXPECT_EQ(opened_plugin->snapshot.path().filename(), "opencv_plugin-latest-linux-x86_64.so");
}

// A loader holds the artifact's locks until it has bound the snapshot; an installer holds them
// until it is done: neither sees the other half-way.
TEST_F(InstallationTest, ReaderAndInstallerExcludeEachOther) {
  Watchdog watchdog;
  ASSERT_TRUE(ActionInstallation::begin(root, identity)->commit(action_files(true)).has_value());
  const std::vector<std::filesystem::path> roots = {root};

  std::optional opened{open_verified(roots, identity)};
  ASSERT_TRUE(opened->has_value()) << opened->error();
  auto installing = std::async(std::launch::async, [&] { return ActionInstallation::begin(root, identity); });
  EXPECT_EQ(installing.wait_for(kBlockedFor), std::future_status::timeout);
  opened.reset();  // releases the locks
  std::optional installation{installing.get()};
  ASSERT_TRUE(installation->has_value()) << installation->error();

  auto reading = std::async(std::launch::async, [&] { return open_verified(roots, identity); });
  EXPECT_EQ(reading.wait_for(kBlockedFor), std::future_status::timeout);
  installation.reset();
  auto read = reading.get();
  EXPECT_TRUE(read.has_value()) << read.error();

  // Another identity of the same cache is not held up.
  const ArtifactIdentity crop = canonical_identity("imaging", "latest", "crop", "linux-x86_64").value();
  auto other = std::async(std::launch::async, [&] { return ActionInstallation::begin(root, crop); });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get().has_value());
}

}  // namespace
}  // namespace kestrix
